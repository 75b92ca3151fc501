// The event loop's deadlines: a peer's input (60 s), a peer taking output
// (60 s), a lingering close (5 s), a request's start (20 s), each a list
// ordered by the time it counts from, so the nearest deadline is the front of a list and moving one on is
// a step to the back. The loop's own deadlines (the accept back-off, the
// grace after SIGTERM) are single times in the loop.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "fastcgi_loop.h"

namespace fastcgi {

namespace {

void Unlink(TimerList& list, Connection& c) {
  TimerLink& link = c.*list.link;
  if (!link.linked) return;
  if (link.previous != nullptr) (link.previous->*list.link).next = link.next;
  else list.first = link.next;
  if (link.next != nullptr) (link.next->*list.link).previous = link.previous;
  else list.last = link.previous;
  link = TimerLink{};
}

// Puts the connection at the back with the given time, which no time in the
// list is later than.
void Append(TimerList& list, Connection& c, Millis since) {
  Unlink(list, c);
  TimerLink& link = c.*list.link;
  link.linked = true;
  link.since = since;
  link.previous = list.last;
  if (list.last != nullptr) (list.last->*list.link).next = &c;
  else list.first = &c;
  list.last = &c;
}

// In the list while wanted; moved to the back when progress came after the
// time it counts from.
void Place(TimerList& list, Connection& c, bool wanted, Millis now, Millis progressAt) {
  const TimerLink& link = c.*list.link;
  if (!wanted) Unlink(list, c);
  else if (!link.linked) Append(list, c, now);
  else if (progressAt > link.since) Append(list, c, progressAt);
}

// A request of its is still coming, or a record is half in.
bool WaitsForPeer(const Connection& c) {
  if (!c.pending.empty()) return true;
  return std::any_of(c.requests.begin(), c.requests.end(), [](const auto& r) { return !r->IsWhole(); });
}

// Its first request has not begun yet, or a request's params are still
// coming: from the accept, or from a later request's begin, the start has
// a total time, however slowly the bytes trickle in.
bool WaitsForStart(const Connection& c) {
  if (c.begun == 0) return true;
  return std::any_of(c.requests.begin(), c.requests.end(), [](const auto& r) { return !r->paramsEnded; });
}

Millis Deadline(const TimerList& list) {
  return list.first == nullptr ? -1 : (list.first->*list.link).since + list.duration;
}

void CloseExpiredIn(Loop& loop, TimerList& list) {
  for (Millis deadline; (deadline = Deadline(list)) >= 0 && deadline <= loop.now;) CloseNow(loop, *list.first);
}

#ifndef NDEBUG
void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckList(const Loop& loop, const TimerList& list) {
  Millis since = LLONG_MIN;
  const Connection* previous = nullptr;
  for (const Connection* c = list.first; c != nullptr; c = (c->*list.link).next) {
    const TimerLink& link = c->*list.link;
    Require(link.linked && link.previous == previous && link.since >= since && link.since <= loop.now);
    Require(c->phase != Phase::kClosed);
    since = link.since;
    previous = c;
  }
  Require(list.last == previous);
}
#endif

}  // namespace

void UpdateTimers(Loop& loop, Connection& c) {
  if (c.phase == Phase::kClosed) return;
  const bool reading = c.phase == Phase::kOpen && !c.peerEnded && !c.inputBroken && c.watchedInput;
  Place(loop.readTimers, c, reading && WaitsForPeer(c), loop.now, c.inputAt);
  Place(loop.writeTimers, c, c.Unsent() > 0 && !c.peerGone, loop.now, c.outputAt);
  Place(loop.lingerTimers, c, c.phase == Phase::kClosing && c.shutDown && !c.drainDone, loop.now, 0);
  const bool starting = c.phase == Phase::kOpen && !c.peerEnded && !c.inputBroken && WaitsForStart(c);
  Place(loop.startTimers, c, starting, loop.now, 0);
}

void ForgetTimers(Loop& loop, Connection& c) {
  Unlink(loop.readTimers, c);
  Unlink(loop.writeTimers, c);
  Unlink(loop.lingerTimers, c);
  Unlink(loop.startTimers, c);
}

void CloseExpired(Loop& loop) {
  CloseExpiredIn(loop, loop.readTimers);
  CloseExpiredIn(loop, loop.writeTimers);
  CloseExpiredIn(loop, loop.lingerTimers);
  CloseExpiredIn(loop, loop.startTimers);
  if (loop.stopping && !loop.graceOver && loop.now >= loop.graceEnd) {
    // Past the grace no request is waited for; those in hand are answered.
    loop.graceOver = true;
    for (const std::unique_ptr<Connection>& c : loop.connections) EndGrace(loop, *c);
  }
}

int WaitUntilNearestDeadline(const Loop& loop) {
  Millis nearest = -1;
  const auto consider = [&nearest](Millis deadline) {
    if (deadline >= 0 && (nearest < 0 || deadline < nearest)) nearest = deadline;
  };
  consider(Deadline(loop.readTimers));
  consider(Deadline(loop.writeTimers));
  consider(Deadline(loop.lingerTimers));
  consider(Deadline(loop.startTimers));
  if (loop.backOffUntil > 0) consider(loop.backOffUntil);
  if (loop.stopping && !loop.graceOver) consider(loop.graceEnd);
  if (nearest < 0) return -1;
  return static_cast<int>(std::clamp<Millis>(nearest - loop.now, 0, INT_MAX));
}

void CheckLoop([[maybe_unused]] const Loop& loop) {
#ifndef NDEBUG
  std::size_t held = 0;
  std::size_t unsent = 0;
  std::uint64_t spooled = 0;
  std::size_t open = 0;
  std::size_t queued = 0;
  for (std::size_t slot = 0; slot < loop.connections.size(); ++slot) {
    const Connection& c = *loop.connections[slot];
    Require(c.slot == slot && c.phase != Phase::kClosed);
    const auto index = static_cast<std::size_t>(c.handle);
    Require(index < loop.byHandle.size() && loop.byHandle[index] == &c);
    held += c.pendingHeld;
    Require(c.pendingHeld == (c.pending.empty() ? 0 : c.pending.capacity()));
    Require(c.pending.size() < kLargestRecord);
    unsent += c.Unsent();
    for (const std::unique_ptr<Request>& r : c.requests) {
      held += r->paramsHeld + r->bodyHeld;
      std::size_t pieces = 0;
      for (std::size_t i = r->bodyFirst; i < r->body.size(); ++i) pieces += r->body[i].capacity();
      Require(r->bodyHeld == pieces && (r->bodyFirst == r->body.size() || r->spool == platform::kNoHandle));
      Require(r->paramsEnded || r->paramsHeld == r->params.capacity() || r->params.empty());
      spooled += r->spooled;
      if (r->queued) ++queued;
      Require(!r->running);
    }
    open += c.requests.size();
  }
  Require(held == loop.held && spooled == loop.spooled && open == loop.openRequests && unsent == loop.unsent);
  std::size_t indexed = 0;
  for (std::size_t h = 0; h < loop.byHandle.size(); ++h) {
    if (loop.byHandle[h] == nullptr) continue;
    ++indexed;
    Require(static_cast<std::size_t>(loop.byHandle[h]->handle) == h);
  }
  Require(indexed == loop.connections.size());
  Require(queued == loop.runnable.size());
  for (const auto& [c, r] : loop.runnable) {
    Require(c->phase != Phase::kClosed && r->queued && r->IsWhole() && !r->running);
    Require(std::any_of(c->requests.begin(), c->requests.end(), [r = r](const auto& open) { return open.get() == r; }));
  }
  CheckList(loop, loop.readTimers);
  CheckList(loop, loop.writeTimers);
  CheckList(loop, loop.lingerTimers);
  CheckList(loop, loop.startTimers);
#endif
}

}  // namespace fastcgi
