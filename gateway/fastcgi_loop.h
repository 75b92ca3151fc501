// The FastCGI responder's event loop, as its two files share it: the
// bounds, the records of a request, a connection and the loop, and the
// procedures fastcgi_responder.cpp (the wait, the listener, SIGTERM) calls
// in fastcgi_connection.cpp (one connection's records, requests, output
// and closing).
#pragma once

#include <chrono>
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
#include "platform.h"

namespace fastcgi {

using Clock = std::chrono::steady_clock;

// The bounds, as docs/fastcgi.md gives them.
constexpr std::size_t kLargestParams = std::size_t{1} << 20;     // one request's PARAMS stream
constexpr std::size_t kLargestEarlyBody = std::size_t{1} << 20;  // body bytes before the params end
constexpr std::size_t kHeldBodyBound = std::size_t{1} << 20;     // a body held while its request waits
constexpr std::size_t kHeldBound = std::size_t{64} << 20;        // params and bodies held by the process
// A connection with this much output not taken is not read, so a peer that
// keeps asking without reading cannot grow it further.
constexpr std::size_t kQueuedOutputBound = std::size_t{8} << 20;
constexpr std::size_t kMaxConnections = 1024;
constexpr std::size_t kMaxRequests = 1024;  // requests in hand, over every connection
constexpr std::chrono::seconds kReadTimeout{60};
constexpr std::chrono::seconds kWriteTimeout{60};
constexpr std::size_t kLingerBytes = std::size_t{256} << 20;
constexpr std::chrono::seconds kLingerTime{5};
constexpr std::chrono::milliseconds kAcceptBackOff{100};

constexpr std::size_t kLargestRecord = kHeaderLength + kLargestContent + 255;
// One read takes up to two of the largest records.
constexpr std::size_t kReadRoom = 2 * kLargestRecord;
// Output strings larger than this are given back once sent.
constexpr std::size_t kKeptOutputRoom = 64 * 1024;

struct ServerValue {
  std::string_view name;
  std::string_view value;
};

constexpr ServerValue kServerValues[] = {
    {"FCGI_MAX_CONNS", "1024"},
    {"FCGI_MAX_REQS", "1024"},
    {"FCGI_MPXS_CONNS", "1"},
};

struct Request {
  std::uint16_t id = 0;
  bool keepConnection = false;
  std::string params;  // the PARAMS stream until it ends
  std::size_t paramsHeld = 0;  // its size, counted in the loop's held bytes until the run
  bool paramsEnded = false;
  std::vector<std::string> entries;  // the params as NAME=value, once they have ended
  std::string body;  // STDIN content not yet handed to the run, from bodyTaken
  std::size_t bodyTaken = 0;
  std::size_t bodyTotal = 0;  // every body byte that came
  bool bodyEnded = false;
  bool aborted = false;
  bool queued = false;   // waiting in the loop's queue to run
  bool running = false;
};

// What a closing connection reads, and drops, before it is closed.
enum class Drain {
  kWhatIsThere,  // what has already arrived: nothing more is expected
  kToBodyEnd,    // up to the end of the last request's FCGI_STDIN, or the peer's close
  kToPeerClose,  // after a malformed record: up to the peer's close
};

enum class Phase { kOpen, kClosing, kClosed };

struct Connection {
  platform::Handle handle = platform::kNoHandle;
  Phase phase = Phase::kOpen;
  std::string pending;  // the start of a record not yet whole
  std::string output;   // queued, from outputSent on
  std::size_t outputSent = 0;
  std::vector<std::unique_ptr<Request>> requests;  // open, in the order they began
  bool lastRequestBegun = false;  // one without KEEP_CONN: none after it, close once done
  bool inputBroken = false;  // a malformed record: no more records are read
  bool peerEnded = false;    // the peer closed its sending side
  bool peerGone = false;     // a write failed: nothing more can be sent
  Clock::time_point lastProgress;  // the last byte in or out
  // Closing: the drain, whether the sending side is shut, and its bounds.
  Drain drain = Drain::kWhatIsThere;
  std::uint16_t drainId = 0;
  bool drainDone = false;
  bool shutDown = false;
  Clock::time_point lingerDeadline;
  std::size_t lingerBytesLeft = kLingerBytes;
  bool watchedInput = false;
  bool watchedOutput = false;

  std::size_t Unsent() const { return output.size() - outputSent; }
};

struct Loop {
  RunRequestFn run = nullptr;
  platform::Handle set = platform::kNoHandle;
  platform::Handle listener = platform::kNoHandle;
  bool checked = false;  // FCGI_WEB_SERVER_ADDRS is set
  std::vector<std::string> allowed;
  bool accepting = false;  // the listener is watched
  Clock::time_point backOffUntil;
  bool stopping = false;   // SIGTERM came
  std::string failure;     // the listener failed: why
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<Connection*> byHandle;  // indexed by handle
  std::deque<std::pair<Connection*, Request*>> runnable;
  std::size_t held = 0;  // params and body bytes held, over every request
  std::size_t openRequests = 0;
  Clock::time_point lastSweep;
  std::unique_ptr<char[]> readBuffer{new char[kReadRoom]};  // left unset: only bytes read are looked at
};

// Waits for nothing: reads what has come on the connection and handles it.
void ReadConnection(Loop& loop, Connection& c);

// Writes what the connection has queued, as far as the peer takes it.
void Flush(Loop& loop, Connection& c);

// Closes a connection that began its last request once no request is open.
void CloseIfDone(Loop& loop, Connection& c, Drain drain, std::uint16_t id);

// Runs the requests that are ready, one after another, in the order they
// became ready.
void RunWhatIsReady(Loop& loop);

// Closes connections past their time-outs, and forgets closed ones.
void Sweep(Loop& loop);

// Takes a connection into the loop.
void AddConnection(Loop& loop, platform::Handle handle);

}  // namespace fastcgi
