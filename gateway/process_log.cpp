// The responder's own lines (a worker replaced, a setting refused, a peer
// refused, the listener failed), which belong to no request and so have no
// server's error log to go to: standard error, and the system log where
// standard error reaches no one, as under spawn-fcgi, which points it at
// /dev/null. Under systemd standard error is the journal already.
#include <string>
#include <string_view>

#include "internal.h"
#include "platform.h"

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
