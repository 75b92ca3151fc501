// The entry of a program built where the gateway has no serving backend: it
// answers the one CGI request it was started for.
#include "platform.h"
#include "process_log.h"
#include "runtime.h"

namespace gateway {

void Main(int argc, char** argv) {
  platform::PrepareProcess();
  NameProgram(argc > 0 ? argv[0] : nullptr);
  RunCgiProcess(argc, argv);
}

}  // namespace gateway
