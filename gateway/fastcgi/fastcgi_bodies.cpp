// Where a request's body is held: in memory, in pieces, while it is small
// and the process has room; else whole in an unlinked file, where the
// bodies still coming also go once the memory held passes its mark. Reads
// the body back for the run.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fastcgi_loop.h"

namespace fastcgi {

namespace {

// The room a body's pieces grow by to take n more bytes: the first piece
// grows as a small body needs, doubling up to a whole piece; each later
// piece is made whole at once.
std::size_t PieceRoom(std::size_t pieces, std::size_t size, std::size_t room, std::size_t n) {
  if (pieces > 1) return kBodyPiece;
  return std::min(kBodyPiece, std::max(size + n, 2 * room));
}

std::size_t BodyGrowth(const Request& r, std::size_t n) {
  std::size_t pieces = r.body.size();
  std::size_t size = pieces > 0 ? r.body.back().size() : 0;
  std::size_t room = pieces > 0 ? r.body.back().capacity() : 0;
  std::size_t growth = 0;
  while (n > 0) {
    if (pieces == 0 || size == kBodyPiece) ++pieces, size = 0, room = 0;
    const std::size_t take = std::min(n, kBodyPiece - size);
    if (size + take > room) {
      const std::size_t grown = PieceRoom(pieces, size, room, take);
      growth += grown - room;
      room = grown;
    }
    size += take;
    n -= take;
  }
  return growth;
}

// Appends body bytes to its pieces in memory: no byte is copied twice but
// in the first piece, so a large body grows in linear time.
void AppendBodyPieces(Loop& loop, Request& r, std::string_view bytes) {
  while (!bytes.empty()) {
    if (r.body.empty() || r.body.back().size() == kBodyPiece) {
      r.body.emplace_back();
      // An empty string's own room counts too, so held is every piece's capacity.
      r.bodyHeld += r.body.back().capacity();
      loop.held += r.body.back().capacity();
    }
    std::string& piece = r.body.back();
    const std::size_t take = std::min(bytes.size(), kBodyPiece - piece.size());
    if (piece.size() + take > piece.capacity()) {
      // Grown from empty, a string gets the room asked for, not double.
      std::string grown;
      grown.reserve(PieceRoom(r.body.size(), piece.size(), piece.capacity(), take));
      grown.append(piece);
      r.bodyHeld -= piece.capacity();
      loop.held -= piece.capacity();
      piece.swap(grown);
      r.bodyHeld += piece.capacity();
      loop.held += piece.capacity();
    }
    piece.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
}

// Opens the request's body file, unless one failed a moment ago: a folder
// that gives none is not asked again for every record.
bool OpenBodyFile(Loop& loop, Request& r) {
  if (r.spool != platform::kNoHandle) return true;
  if (r.fileRefused || loop.now < loop.noFileUntil) return false;
  r.spool = platform::OpenUnlinkedFile(loop.bodyDirectory);
  if (r.spool != platform::kNoHandle) return true;
  r.fileRefused = true;
  loop.noFileUntil = loop.now + kFileRetryInterval;
  return false;
}

bool WriteToBodyFile(Loop& loop, Request& r, std::string_view bytes) {
  if (loop.spooled + bytes.size() > kSpooledBound || platform::WriteHandle(r.spool, bytes) != bytes.size()) {
    return false;
  }
  r.spooled += bytes.size();
  loop.spooled += bytes.size();
  return true;
}

// Moves a body's pieces to its file, which from then on holds it whole. A
// file that cannot take them is given up, and the body stays in memory.
bool MoveBodyToFile(Loop& loop, Request& r) {
  if (!OpenBodyFile(loop, r)) return false;
  for (std::size_t i = r.bodyFirst; i < r.body.size(); ++i) {
    std::string_view piece(r.body[i]);
    if (i == r.bodyFirst) piece.remove_prefix(r.bodyTaken);
    if (!WriteToBodyFile(loop, r, piece)) {
      platform::CloseHandle(r.spool);
      r.spool = platform::kNoHandle;
      loop.spooled -= r.spooled;
      r.spooled = 0;
      r.fileRefused = true;
      return false;
    }
  }
  loop.held -= r.bodyHeld;
  r.bodyHeld = 0;
  r.bodyTaken = 0;
  r.bodyFirst = 0;
  std::vector<std::string>().swap(r.body);
  return true;
}

// Once the memory held passes the mark, the bodies still coming go to
// their files: a body that waits holds disk, not the memory that answers
// the others. The connections are looked through only when held has
// changed since the last look.
void SpillWaitingBodies(Loop& loop) {
  if (loop.held <= kSpillMark || loop.held == loop.heldAtLastSpill) return;
  for (const std::unique_ptr<Connection>& c : loop.connections) {
    if (c->phase == Phase::kClosed) continue;
    for (const std::unique_ptr<Request>& r : c->requests) {
      if (!r->bodyEnded && r->bodyHeld > 0 && r->spool == platform::kNoHandle) (void)MoveBodyToFile(loop, *r);
    }
  }
  loop.heldAtLastSpill = loop.held;
}

}  // namespace

bool HasRoom(Loop& loop, std::size_t more) {
  if (loop.held + more <= kSpillMark) return true;
  SpillWaitingBodies(loop);
  return loop.held + more <= kHeldBound;
}

bool HoldBody(Loop& loop, Request& r, std::string_view bytes) {
  if (r.spool == platform::kNoHandle) {
    const bool small = r.bodyTotal + bytes.size() <= kHeldBodyBound;
    const bool memoryHasRoom = HasRoom(loop, BodyGrowth(r, bytes.size()));
    // The room check may have moved this body to its file.
    if (r.spool == platform::kNoHandle) {
      if (small && memoryHasRoom) {
        AppendBodyPieces(loop, r, bytes);
        return true;
      }
      if (!MoveBodyToFile(loop, r)) {
        if (!memoryHasRoom) return false;
        AppendBodyPieces(loop, r, bytes);
        return true;
      }
    }
  }
  return WriteToBodyFile(loop, r, bytes);
}

std::size_t ReadBody(Loop& loop, Request& r, char* buffer, std::size_t count) {
  std::size_t given = 0;
  while (given < count) {
    if (r.bodyFirst < r.body.size()) {
      std::string& piece = r.body[r.bodyFirst];
      const std::size_t n = std::min(count - given, piece.size() - r.bodyTaken);
      std::memcpy(buffer + given, piece.data() + r.bodyTaken, n);
      r.bodyTaken += n;
      given += n;
      if (r.bodyTaken == piece.size()) {
        // Taken: its memory goes back.
        r.bodyHeld -= piece.capacity();
        loop.held -= piece.capacity();
        std::string().swap(piece);
        ++r.bodyFirst;
        r.bodyTaken = 0;
      }
      continue;
    }
    if (r.spool == platform::kNoHandle) break;
    if (!r.spoolRewound) {
      platform::SetHandlePosition(r.spool, 0);
      r.spoolRewound = true;
    }
    const std::size_t n = platform::ReadHandle(r.spool, buffer + given, count - given);
    if (n == 0) break;
    given += n;
  }
  return given;
}

}  // namespace fastcgi
