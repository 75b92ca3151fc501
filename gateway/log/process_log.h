// The process's own lines, which belong to no request: a worker replaced,
// a setting refused, a peer refused, the listener failed, a person's wrong
// argument. No server's error log takes them.
#pragma once

#include <string>
#include <string_view>

namespace gateway {

// What every line the program writes to the error log begins with, before
// ": ": its own name, which Main takes from how it was started (a page built
// on the gateway logs as itself); "envpage" where it cannot be told.
extern std::string programName;

// Takes the program's name from the path it was started by (argv[0]; null
// where there was none), as a log line may show it.
void NameProgram(const char* startedAs);

// Writes a line of the process's own, headed by the program's name and
// ended: to standard error, or to the system log where standard error
// reaches no one (the null device, or closed). A log that cannot take the
// line at once loses it, and the next line it takes is preceded by one that
// says how many were lost.
void WriteProcessLine(std::string_view text);

}  // namespace gateway
