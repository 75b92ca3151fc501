// The FastCGI responder: one connection served record by record, one
// request at a time, and the loop that accepts connection after connection
// on a listening handle. The request itself is run by a RunRequestFn, which
// pulls the body and pushes the response through the Exchange it is given.
//
// Fixed behaviour:
// - Only the RESPONDER role is served; another gets END_REQUEST with
//   UNKNOWN_ROLE. A BEGIN_REQUEST for a second id while one is open gets
//   END_REQUEST with CANT_MPX_CONN; one for the id already open is ignored.
// - PARAMS content is bounded at 1 MiB a request, and so is body content
//   that arrives before the PARAMS stream has ended. Past either bound the
//   request is answered END_REQUEST with OVERLOADED without running, and the
//   connection goes on (or closes, without KEEP_CONN) as after any request:
//   the server is told plainly why, and its later records for that id fall
//   under "not open" and are skipped.
// - Management records (id 0) are answered whenever they arrive, also while
//   the body is being read: GET_VALUES with FCGI_MAX_CONNS 1, FCGI_MAX_REQS 1
//   and FCGI_MPXS_CONNS 0, only those asked for, each once; any other type
//   with UNKNOWN_TYPE.
// - Records for an id that is not open are skipped, as are types that mean
//   nothing to a responder (DATA, STDOUT, ...).
// - A malformed record closes the connection at once, with nothing more
//   written: a version other than 1, a record cut off by the end of the
//   connection, a BEGIN_REQUEST body under 8 bytes, a name-value length
//   that overruns its stream (PARAMS or GET_VALUES).
// - The connection ending cleanly between records ends the body; the
//   response and END_REQUEST are still written (a server may have only
//   closed its sending side), then the connection is closed.
// - A connection is closed with a lingering close: its sending side shut
//   first, then what the peer still sends read and dropped, up to the end
//   of the last request's STDIN (or the peer's close after a malformed
//   record), for at most 5 s and 256 MiB; so no unread byte makes the
//   kernel reset the connection and throw away the end of the answer.
// - The response is held and goes out in records of 65,535 bytes; the rest
//   goes with the empty STDOUT and END_REQUEST in one write when the run
//   returns (FlushResponse sends what is held earlier).
// - ABORT_REQUEST ends the body and drops the response, what is held and
//   what is sent after; END_REQUEST follows the run, with its status. An
//   abort is seen while the body is read, or at once when the request has
//   not yet begun to run (END_REQUEST with status 0, the run never called).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace fastcgi {

struct Exchange;  // one open request on one connection; defined in the .cpp

// Runs one request: params are its NAME=value entries in the order received;
// the body is pulled with ReadRequestBody and the response pushed with
// SendResponse. Returns the app status for FCGI_END_REQUEST. Must not throw.
using RunRequestFn = int (*)(Exchange& exchange, const std::vector<std::string>& params);

// Up to count bytes of the request's FCGI_STDIN stream; 0 at its end, after
// an abort, or when the connection broke or sent a malformed record. Answers
// the management records that come on the way.
std::size_t ReadRequestBody(Exchange& exchange, char* buffer, std::size_t count);

// Sends bytes as FCGI_STDOUT records (nothing after an abort or a broken
// connection). Held until 65,535 bytes are gathered or the request ends.
void SendResponse(Exchange& exchange, std::string_view bytes);

// Writes what SendResponse holds now rather than when the request ends.
void FlushResponse(Exchange& exchange);

// True once the server aborted the request or the connection broke: what is
// sent from then on reaches no one.
bool IsRequestAbandoned(const Exchange& exchange);

// Serves one accepted connection until it closes; returns when the
// connection is done, having closed the handle.
void ServeConnection(platform::Handle connection, RunRequestFn run);

// Accepts and serves connections until SIGTERM arrives, then returns 0.
// From its start SIGTERM is noted (platform::NoteTerminationRequests): a
// request in hand is finished, a connection idle between requests is closed,
// then it returns. A listener that fails in a way no wait mends ends it with
// 1 and a line on standard error. FCGI_WEB_SERVER_ADDRS (comma-separated
// addresses, read once at the start) names the only peers served on a TCP
// listener when it is set, compared as addresses: a peer whose address
// cannot be told is refused, and so is every TCP peer when the list names
// no address. Refused peers are closed at once. Peers on a unix socket are
// always served.
int RunResponder(platform::Handle listener, RunRequestFn run);

// The addresses of a FCGI_WEB_SERVER_ADDRS value, blanks around each
// trimmed, empty ones dropped.
std::vector<std::string> SplitServerAddresses(std::string_view text);

}  // namespace fastcgi
