// What joins a listener to the CGI runtime: each FastCGI request run by
// RunRequest over a channel of its connection, in this process or in
// worker processes it supervises.
#pragma once

#include <string_view>

#include "platform.h"

namespace gateway {

// Serves FastCGI requests on a listening handle, each over a channel of its
// connection with a fresh request record, until a termination request
// arrives (0) or the listener fails (1, with a line on standard error).
// Returns the exit status.
int ServeFastcgi(platform::Handle listener);

// Serves FastCGI on a listening handle as ENVPAGE_FASTCGI_WORKERS (in the
// environment) asks: unset or empty, this process serves alone
// (ServeFastcgi); a count of worker processes, each serving the listener
// alone, started and supervised by this process (fastcgi_workers.cpp),
// which ends with 0 after a termination request once every worker has
// ended; any other value is named on standard error and ends it with 2.
// Returns the exit status.
int ServeFastcgiListener(platform::Handle listener);

// The number of workers an ENVPAGE_FASTCGI_WORKERS value asks for: 0 for
// "" (the process serves alone), a count from 1 to 256 as its digits, for
// "auto" the processors given (from 1, at most 256); -1 for anything else.
int ReadWorkerCount(std::string_view setting, int processors);

}  // namespace gateway
