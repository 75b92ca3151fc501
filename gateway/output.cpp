// The output operations every response goes through, and the holding of
// the response until its page ends.
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "escape_html.h"
#include "internal.h"

HeldResponse response;

namespace {

// A page up to this size reaches the output in one piece, after it has
// ended, so a failure can still replace it whole; a larger one is sent in
// pieces of this size as it grows.
constexpr std::size_t kHoldBound = 1024 * 1024;

// Hands bytes to the output, noting where the response began the first
// time: the position after the write, less what it took, is where its first
// byte landed, also in a file opened for appending or shared with the input.
void Send(std::string_view bytes) {
  std::size_t taken = channel->sendBytes(bytes);
  if (response.sent) return;
  response.sent = true;
  std::int64_t after = channel->getOutputPosition != nullptr ? channel->getOutputPosition() : -1;
  response.start = after < 0 ? -1 : after - static_cast<std::int64_t>(taken);
}

}  // namespace

void SendHeld() {
  if (response.bytes.empty()) return;
  Send(response.bytes);
  response.bytes.clear();
}

void WriteLine(std::string_view text) {
  std::string& held = response.bytes;
  try {
    held.reserve(held.size() + text.size() + 2);
  } catch (const std::bad_alloc&) {
    // No memory to hold more: what is held goes out, then this line, with
    // nothing more to allocate.
    SendHeld();
    Send(text);
    Send("\r\n");
    return;
  }
  held.append(text);
  held.append("\r\n");
  if (held.size() >= kHoldBound) SendHeld();
}

void WriteLinePieces(std::initializer_list<LinePiece> pieces) {
  // The line goes into the held response as it is escaped. Where no memory
  // is left for holding more, what is held goes out, the line's start with
  // it, then the rest of the line as it comes, with nothing more to
  // allocate: the bytes WriteLine would send, in the same order.
  bool holding = true;
  auto add = [&holding](std::string_view bytes) {
    if (holding) {
      try {
        response.bytes.append(bytes);
        return;
      } catch (const std::bad_alloc&) {
        SendHeld();
        holding = false;
      }
    }
    if (!bytes.empty()) Send(bytes);
  };
  for (const LinePiece& piece : pieces) {
    if (piece.escaped) EmitEscaped(piece.text, add);
    else add(piece.text);
  }
  add("\r\n");
  if (response.bytes.size() >= kHoldBound) SendHeld();
}

void WriteHeaderAndHead(std::string_view status, std::string_view title) {
  WriteLine(status);
  WriteLine("Content-type: text/html\r\n");
  std::string head = "<HTML><HEAD><TITLE>";
  head.append(title);
  head.append("</TITLE></HEAD>");
  WriteLine(head);
  WriteLine("<BODY>");
}

void WritePageStart(std::string_view title) { WriteHeaderAndHead("Status: 200 OK", title); }

void WritePageEnd() { WriteLine("</BODY></HTML>"); }
