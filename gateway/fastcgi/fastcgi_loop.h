// The FastCGI responder's event loop, as its files share it: the bounds,
// the records of a request, a connection and the loop, and the procedures
// fastcgi_responder.cpp (the wait, the listener, SIGTERM) calls in
// fastcgi_connection.cpp (one connection's records, requests, output and
// closing), fastcgi_bodies.cpp (where bodies are held) and
// fastcgi_timers.cpp (the deadlines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fastcgi_protocol.h"
#include "fastcgi_responder.h"
#include "serving.h"

namespace fastcgi {

// Milliseconds of the platform's monotonic clock, read once a turn.
using Millis = std::int64_t;

// The bounds, as docs/fastcgi.md gives them.
constexpr std::size_t kLargestParams = std::size_t{1} << 20;     // one request's PARAMS stream
constexpr std::size_t kLargestEarlyBody = std::size_t{1} << 20;  // body bytes before the params end
constexpr std::size_t kHeldBodyBound = std::size_t{1} << 20;     // one body in memory; the rest goes to a file
constexpr std::size_t kHeldBound = std::size_t{64} << 20;        // params, bodies and records half in, over the process
// Past this much held, the bodies still coming move to their files, so
// uploads that stall hold disk and a descriptor, not the memory that
// answers the others.
constexpr std::size_t kSpillMark = kHeldBound / 2;
// A body in memory is held in pieces of this size: it grows without being
// copied, and its peak is its bytes.
constexpr std::size_t kBodyPiece = std::size_t{64} << 10;
constexpr std::uint64_t kSpooledBound = std::uint64_t{4} << 30;  // bodies in files, over the process
// A connection with this much output not taken runs none of its requests
// and is not read, so a peer that asks without reading cannot grow it
// further than one answer past it.
constexpr std::size_t kQueuedOutputBound = std::size_t{1} << 20;
// Output not taken over every connection: past it no request runs until
// the peers take some.
constexpr std::size_t kProcessOutputBound = std::size_t{64} << 20;
constexpr std::size_t kMostConnections = 1024;
constexpr std::size_t kMaxRequests = 1024;  // requests in hand, over every connection
// Descriptors kept for the standard three, the listener, the handle set and
// a few more; of the rest, each connection may need a second for its body.
constexpr std::int64_t kReservedHandles = 8;
constexpr Millis kReadTimeout = 60'000;
constexpr Millis kWriteTimeout = 60'000;
constexpr std::size_t kLingerBytes = std::size_t{256} << 20;
constexpr Millis kLingerTime = 5'000;
constexpr Millis kAcceptBackOff = 100;
constexpr Millis kStopGrace = 2'000;  // after SIGTERM, for requests still coming
// A new connection's first request, and each request's params, come
// whole within this time of the connection's accept or the request's begin.
constexpr Millis kRequestStartTimeout = 20'000;
// After a body file could not be made, none is asked for in this time.
constexpr Millis kFileRetryInterval = 1'000;
// A refused peer's address is named once in this time, for at most this many addresses.
constexpr Millis kRefusalLogInterval = 60'000;
constexpr std::size_t kMostRefusalsLogged = 256;

constexpr std::size_t kLargestRecord = kHeaderLength + kLargestContent + 255;
// One read takes up to two of the largest records.
constexpr std::size_t kReadRoom = 2 * kLargestRecord;
// Output strings larger than this are given back once sent.
constexpr std::size_t kKeptOutputRoom = 64 * 1024;

struct Request {
  std::uint16_t id = 0;
  bool keepConnection = false;
  std::string params;  // the PARAMS stream until it ends
  // Its room (capacity), counted in the loop's held bytes until the run;
  // once it has ended, for the entries that hold the same bytes.
  std::size_t paramsHeld = 0;
  bool paramsEnded = false;
  std::vector<std::string> entries;  // the params as NAME=value, once they have ended
  // The body: in memory, in pieces (read from bodyTaken on), or, once it
  // outgrows memory, wholly in an unlinked file.
  // A vector, not a deque: an empty one allocates nothing, and most
  // requests have no body.
  std::vector<std::string> body;
  std::size_t bodyFirst = 0;  // the pieces before it are read, their memory given back
  std::size_t bodyTaken = 0;  // of that piece
  std::size_t bodyHeld = 0;  // the pieces' room, counted in the loop's held bytes
  bool fileRefused = false;  // no file could be had for it: it stays in memory
  platform::Handle spool = platform::kNoHandle;
  std::uint64_t spooled = 0;  // bytes in the file, counted in the loop's spooled bytes
  bool spoolRewound = false;  // the run reads the file from its start
  std::size_t bodyTotal = 0;  // every body byte that came
  bool bodyEnded = false;
  bool queued = false;   // in the loop's runnable queue
  bool running = false;

  bool IsWhole() const { return paramsEnded && bodyEnded; }
};

enum class Phase { kOpen, kClosing, kClosed };

struct Connection;

// A place in one of the loop's deadline lists.
struct TimerLink {
  Connection* previous = nullptr;
  Connection* next = nullptr;
  bool linked = false;
  Millis since = 0;  // the list's deadline is this plus its duration
};

struct Connection {
  platform::Handle handle = platform::kNoHandle;
  std::size_t slot = 0;  // its place in the loop's connections
  Phase phase = Phase::kOpen;
  std::string pending;  // the start of a record not yet whole: one record at most
  std::size_t pendingHeld = 0;  // its room, counted in the loop's held bytes
  std::string output;   // queued, from outputSent on
  std::size_t outputSent = 0;
  std::vector<std::unique_ptr<Request>> requests;  // open, in the order they began
  std::size_t begun = 0;          // requests begun on it, refused ones too
  bool lastRequestBegun = false;  // one without KEEP_CONN: none after it, close once done
  bool inputBroken = false;  // a malformed record: no more records are read
  bool peerEnded = false;    // the peer closed its sending side
  bool peerGone = false;     // a write failed: nothing more can be sent
  bool answered = false;     // a byte has been queued for the peer
  // A request was refused or dropped before its input ended, or the input
  // broke: the peer may still be sending, and must be read until it stops.
  bool peerMaySend = false;
  Millis inputAt = 0;        // the last byte in
  Millis outputAt = 0;       // the last byte the peer took
  // Closing: once the output is out the sending side is shut, and what the
  // peer still sends is read and dropped until it closes, within the
  // linger's bounds, so a close never resets an answer.
  bool drainDone = false;
  bool shutDown = false;
  std::size_t lingerBytesLeft = kLingerBytes;
  bool watchedInput = false;
  bool watchedOutput = false;
  TimerLink readTimer;    // waiting for the peer's input
  TimerLink writeTimer;   // waiting for the peer to take output
  TimerLink lingerTimer;  // shut, reading what the peer still sends
  TimerLink startTimer;   // its first request, or a request's params, still to come whole

  std::size_t Unsent() const { return output.size() - outputSent; }
  bool IsOutputFull() const { return Unsent() >= kQueuedOutputBound; }
};

// Connections ordered by the time their deadline counts from, the oldest
// first: every deadline of one list has the same duration, so a
// connection whose time moves on goes to the back, and the front is always
// the nearest deadline.
struct TimerList {
  TimerLink Connection::*link;
  Millis duration;
  Connection* first = nullptr;
  Connection* last = nullptr;
};

struct Loop {
  RunRequestFn run = nullptr;
  platform::Handle set = platform::kNoHandle;
  platform::Handle listener = platform::kNoHandle;
  bool checked = false;  // FCGI_WEB_SERVER_ADDRS is set
  std::vector<std::string> allowed;
  // The refused addresses named in the last minute, with when.
  std::vector<std::pair<std::string, Millis>> refusalsLogged;
  std::size_t maxConnections = kMostConnections;  // what the descriptor limit allows
  std::string bodyDirectory;  // where bodies past memory go
  bool accepting = false;  // the listener is watched
  bool lingers = true;     // a close with bytes unread would reset what is on its way
  Millis now = 0;
  Millis backOffUntil = 0;  // 0: no back-off
  bool stopping = false;    // SIGTERM came
  Millis graceEnd = 0;      // then requests not yet whole are dropped
  bool graceOver = false;
  Millis noFileUntil = 0;   // a body file failed: none is asked for until then
  std::string failure;      // the listener failed: why
  // Every connection, each at its slot; one closed in this turn until its end.
  std::vector<std::unique_ptr<Connection>> connections;
  // Invariant: byHandle[h] is the connection not yet closed whose handle is
  // h, and nullptr for every other h.
  std::vector<Connection*> byHandle;
  // Invariant: holds each request whose queued flag is set, once, in the
  // order they became ready; each is whole, not running, of a connection
  // not closed.
  std::deque<std::pair<Connection*, Request*>> runnable;
  // Invariant: the sum over every open request of paramsHeld and bodyHeld,
  // and over every connection of pendingHeld: the memory params, bodies and
  // records half in take, room as well as bytes.
  std::size_t held = 0;
  std::size_t heldAtLastSpill = 0;  // held when the bodies coming last went to their files
  // Invariant: the sum over every connection of Unsent().
  std::size_t unsent = 0;
  // Invariant: the sum over every open request of spooled.
  std::uint64_t spooled = 0;
  std::size_t openRequests = 0;  // Invariant: the sum of every connection's requests.size()
  TimerList readTimers{&Connection::readTimer, kReadTimeout};
  TimerList writeTimers{&Connection::writeTimer, kWriteTimeout};
  TimerList lingerTimers{&Connection::lingerTimer, kLingerTime};
  TimerList startTimers{&Connection::startTimer, kRequestStartTimeout};
  std::vector<Connection*> closed;  // closed in this turn, freed at its end
  std::unique_ptr<char[]> readBuffer{new char[kReadRoom]};  // left unset: only bytes read are looked at
};

// Waits for nothing: reads what has come on the connection and handles it.
void ReadConnection(Loop& loop, Connection& c);

// Writes what the connection has queued, as far as the peer takes it.
void Flush(Loop& loop, Connection& c);

// Closes a connection that began its last request once no request is open.
void CloseIfDone(Loop& loop, Connection& c);

// The end of the grace after SIGTERM: requests not yet whole are dropped,
// and each connection closes once what it has in hand is answered.
void EndGrace(Loop& loop, Connection& c);

// Closes a connection at once, its requests dropped.
void CloseNow(Loop& loop, Connection& c);

// Runs the requests that are ready, one after another, in the order they
// became ready, skipping those of a connection whose output is full.
void RunWhatIsReady(Loop& loop);

// Takes a connection into the loop.
void AddConnection(Loop& loop, platform::Handle handle);

// Frees the connections closed during the turn.
void ForgetClosed(Loop& loop);

// --- Bodies (fastcgi_bodies.cpp).

// True when the process can hold that much more memory, once the bodies
// still coming have gone to their files where they must.
bool HasRoom(Loop& loop, std::size_t more);

// Holds body bytes: in memory up to the body's bound, then, the start too,
// in an unlinked file. Without a file the body stays in memory while the
// process has room. False when neither has room.
bool HoldBody(Loop& loop, Request& r, std::string_view bytes);

// Reads the body from where it is held, giving back its memory as it goes.
std::size_t ReadBody(Loop& loop, Request& r, char* buffer, std::size_t count);

// --- The deadlines (fastcgi_timers.cpp).

// Puts the connection in the deadline lists its state asks for, or takes
// it out, moving it to the back of a list where its time moved on.
void UpdateTimers(Loop& loop, Connection& c);

// Takes the connection out of every deadline list.
void ForgetTimers(Loop& loop, Connection& c);

// Closes the connections past a deadline.
void CloseExpired(Loop& loop);

// The wait until the nearest deadline, the loop's own included, in
// milliseconds; -1 when there is none.
int WaitUntilNearestDeadline(const Loop& loop);

// Checks the invariants above; a debug build calls it after every turn.
void CheckLoop(const Loop& loop);

}  // namespace fastcgi
