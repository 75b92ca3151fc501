// The FastCGI responder: one event loop over the listening handle and every
// connection it has taken. Records are read as they come, on any number of
// connections and any number of requests on each; a request is run by a
// RunRequestFn, whole and one at a time, once its params and its whole
// body have arrived, so a run never waits for a peer. The run pulls the
// body and pushes the response through the Exchange it is given; the
// response goes into its connection's queue and out as the peer reads, so
// no peer holds the process.
//
// The rules and bounds are in docs/fastcgi.md ("What happens past each
// bound"); in short:
// - Only the RESPONDER role is served; another gets END_REQUEST with
//   UNKNOWN_ROLE. Requests on one connection may interleave
//   (FCGI_MPXS_CONNS 1); a BEGIN_REQUEST for an id already open is ignored,
//   and so is any after one without KEEP_CONN on the same connection.
// - Past a bound (params, body before the params end, requests in hand,
//   the process's memory or body files) a request is answered END_REQUEST
//   with OVERLOADED without running.
// - A body is held in memory up to 1 MiB, and up to 64 MiB of params and
//   bodies over the process; past that it goes on in an unlinked file in
//   ENVPAGE_FASTCGI_BODY_DIR (else TMPDIR, else the system's folder for
//   temporary files: /var/tmp on POSIX).
// - A connection with 1 MiB of output not taken runs none of its requests
//   and is not read until the peer takes some.
// - Management records (id 0) are answered whenever they arrive:
//   GET_VALUES with FCGI_MAX_CONNS (what the descriptor limit holds, at
//   most 1024), FCGI_MAX_REQS and FCGI_MPXS_CONNS, only those asked for,
//   each once; any other type with UNKNOWN_TYPE.
// - Records for an id that is not open are skipped, as are types that mean
//   nothing to a responder (DATA, STDOUT, ...).
// - A malformed record ends the connection's input: a version other than 1,
//   a record cut off by the end of the connection, a BEGIN_REQUEST body
//   under 8 bytes, a name-value length that overruns its stream. Requests
//   already whole are still answered; the others are dropped unanswered.
// - The connection ending cleanly between records ends the bodies of its
//   requests, which are still answered (a server may have only closed its
//   sending side).
// - ABORT_REQUEST before the request is wholly in answers END_REQUEST at
//   once, with status 0; after, it comes too late and the request is
//   answered.
// - A connection is closed with a lingering close: its sending side shut
//   once its output is out, then what the peer still sends read and
//   dropped, up to the end of the last request's STDIN (or the peer's close
//   after a malformed record), for at most 5 s after the shut and 256 MiB
//   from the close's start, whatever the state of the output.
// - A peer that sends nothing for 60 s while a request of its is coming or
//   a record half in, or takes no output for 60 s, is closed; the two are
//   counted apart. An idle kept connection has no time-out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "serving.h"

namespace fastcgi {

struct Exchange;  // one request being run; defined in the .cpp

// Runs one request: params are its NAME=value entries in the order received;
// the body is pulled with ReadRequestBody and the response pushed with
// SendResponse. Returns the app status for FCGI_END_REQUEST. Must not throw.
using RunRequestFn = int (*)(Exchange& exchange, const std::vector<std::string>& params);

// Up to count bytes of the request's FCGI_STDIN stream; 0 at its end, after
// an abort, or when the connection broke or sent a malformed record.
std::size_t ReadRequestBody(Exchange& exchange, char* buffer, std::size_t count);

// Sends bytes as FCGI_STDOUT records (nothing after an abort or once the
// peer has gone): each whole record is queued at once, the tail with
// END_REQUEST.
void SendResponse(Exchange& exchange, std::string_view bytes);

// Adds bytes to the request's FCGI_STDERR stream, which servers write to
// their error log; it goes out before END_REQUEST.
void SendErrorLog(Exchange& exchange, std::string_view bytes);

// Serves one connection already accepted, alone, until it is closed. Kept
// for the tests, which drive one connection at a time with it.
void ServeConnection(platform::Handle connection, RunRequestFn run);

// Accepts and serves connections until SIGTERM arrives, then returns 0.
// SIGTERM, held back since the process began, is noted from here on
// (platform::NoteTerminationRequests): it stops accepting, closes the
// connections idle between requests, answers the requests in hand, gives
// a request still coming 2 s to come whole, then closes every connection
// left and returns. It raises the descriptor limit first. A
// listener that fails in a way no wait mends ends it with 1 and a line on
// standard error. FCGI_WEB_SERVER_ADDRS (comma-separated addresses, read
// once at the start) names the only peers served on a TCP listener when it
// is set, compared as addresses: a peer whose address cannot be told is
// refused, and so is every TCP peer when the list names no address.
// Refused peers are closed at once. Peers on a unix socket are always
// served.
int RunResponder(platform::Handle listener, RunRequestFn run);

// The addresses of a FCGI_WEB_SERVER_ADDRS value, blanks around each
// trimmed, empty ones dropped.
std::vector<std::string> SplitServerAddresses(std::string_view text);

// An address in the bytes platform::GetPeerAddress gives, as a log line
// shows it: IPv4 dotted, IPv6 in hexadecimal groups with the longest run of
// two or more zero groups (the first of equal runs) written as "::".
std::string FormatAddress(const std::string& bytes);

}  // namespace fastcgi
