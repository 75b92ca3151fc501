// The channel of a FastCGI request: its params are the variables
// LoadRequest captures and the environment the page lists, its FCGI_STDIN
// stream is the body, the response goes out as FCGI_STDOUT records and the
// error log as FCGI_STDERR. The output has no position. Each request
// starts from a fresh request record.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fastcgi_responder.h"
#include "runtime.h"
#include "serve.h"

namespace gateway {

namespace {

// The request in hand: set while RunFastcgiRequest runs it.
fastcgi::Exchange* exchange = nullptr;
const std::vector<std::string>* params = nullptr;

// The first entry of that name, as getenv finds it in the environment.
std::string GetParam(const char* name) {
  const std::string_view wanted(name);
  for (const std::string& entry : *params) {
    if (entry.size() > wanted.size() && entry[wanted.size()] == '=' &&
        std::string_view(entry).substr(0, wanted.size()) == wanted) {
      return entry.substr(wanted.size() + 1);
    }
  }
  return {};
}

std::optional<std::string_view> GetParamEntry(std::size_t n) {
  if (n == 0 || n > params->size()) return std::nullopt;
  return std::string_view((*params)[n - 1]);
}

std::size_t ReadStdin(char* buffer, std::size_t count) {
  return fastcgi::ReadRequestBody(*exchange, buffer, count);
}

std::size_t SendStdout(std::string_view bytes) {
  fastcgi::SendResponse(*exchange, bytes);
  return bytes.size();
}

void SendStderr(std::string_view line) { fastcgi::SendErrorLog(*exchange, line); }

// No handles of its own: its input and output are records on the connection.
std::intptr_t GetNoHandle(int) { return -1; }

// A connection has no position: the error page follows what was sent.
const RequestChannel kFastcgiChannel = {GetParam, GetParamEntry, GetNoHandle, ReadStdin, SendStdout,
                                        nullptr,  nullptr,       nullptr,     SendStderr};

int RunFastcgiRequest(fastcgi::Exchange& in_hand, const std::vector<std::string>& its_params) {
  ReleaseRequest();  // nothing of the request before reaches this one
  exchange = &in_hand;
  params = &its_params;
  channel = &kFastcgiChannel;
  const int status = RunRequest();
  channel = &kCgiChannel;
  exchange = nullptr;
  params = nullptr;
  ReleaseRequest();  // the body, fields and response are not kept while idle
  return status;
}

}  // namespace

int ServeFastcgi(std::intptr_t listener) { return fastcgi::RunResponder(listener, RunFastcgiRequest); }

}  // namespace gateway
