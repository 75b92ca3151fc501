// The output operations every response goes through, and the holding of
// the response until its page ends.
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "escape_html.h"
#include "escape_json.h"
#include "runtime.h"

namespace gateway {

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

}  // namespace gateway

// The page API, over the held response.
using namespace gateway;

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

namespace {

// Runs fill with an adder that puts bytes into the held response. Where no
// memory is left for holding more, what is held goes out, then the rest as
// it comes, with nothing more to allocate: the bytes WriteLine would send,
// in the same order. Past the holding bound, what is held goes out after.
template <typename Fill>
void AddToHeld(Fill fill) {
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
  fill(add);
  if (response.bytes.size() >= kHoldBound) SendHeld();
}

// A JSON member holding text: "name":"text" escaped where text can go as
// a string (UTF-8 without noncharacters), "name_base64":"..." otherwise.
template <typename Add>
void AddJsonMember(std::string_view name, std::string_view text, Add& add) {
  add("\"");
  add(name);
  if (escape_json::IsStringText(text)) {
    add("\":\"");
    escape_json::EmitJsonEscaped(text, add);
  } else {
    add("_base64\":\"");
    escape_json::EmitBase64(text, add);
  }
  add("\"");
}

}  // namespace

void WriteLinePieces(std::initializer_list<LinePiece> pieces) {
  // The line goes into the held response as it is escaped.
  AddToHeld([pieces](auto& add) {
    for (const LinePiece& piece : pieces) {
      if (piece.escaped) EmitEscaped(piece.text, add);
      else add(piece.text);
    }
    add("\r\n");
  });
}

void WriteJsonPieces(std::initializer_list<JsonPiece> pieces) {
  AddToHeld([pieces](auto& add) {
    for (const JsonPiece& piece : pieces) {
      if (piece.member.empty()) add(piece.text);
      else AddJsonMember(piece.member, piece.text, add);
    }
  });
}

void WritePageStart(std::string_view title) { WriteHeaderAndHead("Status: 200 OK", title); }

void WriteNegotiatedPageStart(std::string_view contentType) {
  WriteHeaderBlock("Status: 200 OK", contentType, true);
}

void WritePageEnd() { WriteLine("</BODY></HTML>"); }

namespace gateway {

void WriteHeaderBlock(std::string_view status, std::string_view contentType, bool varyOnAccept) {
  WriteLine(status);
  WriteLinePieces({{"Content-type: "}, {contentType}});
  if (varyOnAccept) WriteLine("Vary: Accept");
  WriteLine("");
}

void WriteHeaderAndHead(std::string_view status, std::string_view title) {
  WriteHeaderBlock(status, "text/html", false);
  std::string head = "<HTML><HEAD><TITLE>";
  head.append(title);
  head.append("</TITLE></HEAD>");
  WriteLine(head);
  WriteLine("<BODY>");
}

}  // namespace gateway
