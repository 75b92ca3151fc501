// The process's own lines go to standard error, and to the system log where
// standard error reaches no one, as under spawn-fcgi, which points it at
// /dev/null. Under systemd standard error is the journal already.
#include <cstddef>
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

namespace {

// Lines the log could not take since the last one it took.
std::size_t dropped = 0;

std::string DroppedNote() {
  return programName + ": " + std::to_string(dropped) +
         (dropped == 1 ? " line dropped: the log could not take it\n"
                       : " lines dropped: the log could not take them\n");
}

}  // namespace

// The log never holds the process: a line it cannot take at once is dropped,
// so no client and no SIGTERM waits on a reader that reads nothing. What was
// lost is said before the next line that goes through.
void WriteProcessLine(std::string_view text) {
  std::string line = programName + ": ";
  line.append(text);
  line.push_back('\n');
  const platform::Handle error = platform::GetStandardHandle(platform::kStandardError);
  if (!platform::IsDiscardedHandle(error)) {
    // The count and the line in one write: a pipe takes both or neither, so
    // a count never fills the room its line needed. A broken standard error
    // drops the lines, nothing more.
    dropped = platform::WriteLinesWithoutWaiting(error, dropped > 0 ? DroppedNote() + line : line) ? 0 : dropped + 1;
    return;
  }
  // The system log takes a datagram a line.
  if (dropped > 0) {
    if (!platform::WriteSystemLog(programName, DroppedNote())) {
      ++dropped;
      return;
    }
    dropped = 0;
  }
  if (!platform::WriteSystemLog(programName, line)) ++dropped;
}

}  // namespace gateway
