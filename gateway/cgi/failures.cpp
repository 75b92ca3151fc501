// The system's failures: each number's description is fixed here, once.
#include <string>

#include "runtime.h"

void RaiseInvalidUrlData() {
  throw Failure{kInvalidUrlData, "Invalid data passed to UrlDecode() function."};
}

void RaiseArithmeticOverflow() { throw Failure{kArithmeticOverflow, "Arithmetic overflow."}; }

void RaiseInvalidArgument() { throw Failure{kInvalidArgument, "Invalid argument."}; }

void RaiseShortRequestBody(std::int64_t arrived, std::int64_t declared) {
  throw Failure{kShortRequestBody, "Request body ended after " + std::to_string(arrived) +
                                       " of " + std::to_string(declared) + " bytes."};
}

namespace gateway {

// Returned, not thrown: it is made where memory has already run out, and
// its description fits the small-string buffer.
Failure OutOfMemoryFailure() { return Failure{kOutOfMemory, "Out of memory."}; }

Failure UnhandledExceptionFailure() { return Failure{kUnhandledException, "Unhandled exception."}; }

}  // namespace gateway
