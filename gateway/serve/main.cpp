// The entry of a program that serves FastCGI where it is handed a listener,
// and answers one CGI request otherwise.
#include <string>

#include "platform.h"
#include "process_log.h"
#include "runtime.h"
#include "serve.h"
#include "serving.h"

namespace gateway {

namespace {

// The listener a service manager passed the way socket activation does:
// LISTEN_PID naming this process and LISTEN_FDS=1, the socket being the
// first handle after the standard ones. The variables are only believed
// when that handle is a listening socket, so a CGI run whose environment
// names them by mistake stays a CGI run. kNoHandle otherwise. The variables
// stay in the environment: a responder's pages list the request's params,
// not the process's environment.
platform::Handle FindPassedListener() {
  if (platform::GetVariable("LISTEN_FDS") != "1") return platform::kNoHandle;
  if (platform::GetVariable("LISTEN_PID") != std::to_string(platform::GetProcessId())) return platform::kNoHandle;
  const platform::Handle passed = platform::GetFirstPassedHandle();
  return passed != platform::kNoHandle && platform::IsListener(passed) ? passed : platform::kNoHandle;
}


}  // namespace

void Main(int argc, char** argv) {
  platform::PrepareProcess();
  NameProgram(argc > 0 ? argv[0] : nullptr);
  // Started with a listener for standard input (a listening socket, or a
  // web server's FastCGI pipe on Windows), or handed one by a service
  // manager, the program serves FastCGI requests on it until it is told to
  // stop; otherwise it answers the one CGI request it was started for.
  const platform::Handle input = platform::GetStandardHandle(platform::kStandardInput);
  if (platform::IsListener(input)) platform::EndProcess(ServeFastcgiListener(input));
  const platform::Handle passed = FindPassedListener();
  if (passed != platform::kNoHandle) platform::EndProcess(ServeFastcgiListener(passed));
  RunCgiProcess(argc, argv);
}

}  // namespace gateway
