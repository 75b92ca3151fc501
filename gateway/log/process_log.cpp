// The process's own lines go to standard error, and to the system log where
// standard error reaches no one, as under spawn-fcgi, which points it at
// /dev/null. Under systemd standard error is the journal already.
#include <string>
#include <string_view>

#include "log_text.h"
#include "platform.h"
#include "process_log.h"

namespace gateway {

std::string programName = "envpage";

void NameProgram(const char* startedAs) {
  std::string name;
  AppendForLog(name, platform::GetProgramName(startedAs));
  programName = name.empty() ? "envpage" : name;
}

void WriteProcessLine(std::string_view text) {
  std::string line = programName + ": ";
  line.append(text);
  line.push_back('\n');
  const platform::Handle error = platform::GetStandardHandle(platform::kStandardError);
  if (platform::IsDiscardedHandle(error)) {
    platform::WriteSystemLog(line);
    return;
  }
  // A broken standard error drops the line, nothing more.
  (void)platform::WriteHandle(error, line);
}

}  // namespace gateway
