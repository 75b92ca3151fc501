// The built program run as a child process with an exact environment, on
// ordinary or hostile standard handles: descriptors that are closed, pipes
// that are non-blocking, fed or drained slowly, or whose reader has gone, a
// device that is always full, a socket, files opened for appending, shared
// with the input or under a size limit. The child starts with SIGPIPE and
// SIGXFSZ at their default actions, as a web server leaves them, so a
// program that does not ignore them itself dies of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class Input {
  kPipe,             // a pipe fed with the input, then closed
  kNonBlockingPipe,  // the same, with O_NONBLOCK on the child's end
  kClosed,           // descriptor 0 not open at all
  kTerminal,         // the slave of a pseudo-terminal, as a shell started by a person has it; nothing typed
};

enum class Output {
  kPipe,             // a pipe read to its end
  kNonBlockingPipe,  // the same, with O_NONBLOCK on the child's end
  kReaderGone,       // a pipe whose read end was closed before the start
  kClosed,           // descriptor 1 not open at all
  kDevFull,          // /dev/full: every write fails with ENOSPC
  kSocket,           // one end of a Unix stream socket pair, read to its end
  kFile,             // a regular file holding fileBefore and fileAfter, at the position between them
  kAppendFile,       // a file holding fileBefore, opened for appending as `>>` opens it: position 0
  kInputFile,        // the input's own file, open for reading and writing on both descriptors,
                     // as `<>file >&0` gives it: the input at its start, the position at 0
};

enum class ErrorOutput {
  kCaptured,   // an unlinked file, read into ChildResult::errorOutput: the test's own output stays clean
  kInherited,  // this process's standard error
  kClosed,     // descriptor 2 not open at all
  kReaderGone, // a pipe whose read end was closed before the start
  kDevFull,    // /dev/full
};

struct ChildRun {
  std::vector<std::string> environment;
  std::string input;
  Input inputKind = Input::kPipe;
  std::size_t piece = 0;                 // input handed over this many bytes at a time; 0: at once
  std::chrono::milliseconds pause{0};    // between input pieces, and between output reads
  std::string fileBefore;                // bytes in an output file before its position
  std::string fileAfter;                 // bytes in an output file after its position
  std::uint64_t fileSizeLimit = 0;       // RLIMIT_FSIZE of the child; 0: none set
  std::uint64_t memoryLimit = 0;         // RLIMIT_AS of the child; 0: none set
  ErrorOutput errorOutput = ErrorOutput::kCaptured;
  // argv, argv[0] first (an empty list gives none at all); unset: the
  // program's path alone.
  std::optional<std::vector<std::string>> arguments;
};

struct ChildResult {
  std::string output;        // what the pipe or socket carried, or the whole file afterwards
  std::string errorOutput;   // what it wrote to standard error, when that was captured
  bool exited = false;       // ended through exit, not by a signal
  int exitStatus = -1;
  int signal = 0;            // the signal that ended it, when one did
  bool timedOut = false;     // did not end in time and was killed
  long peakKilobytes = 0;    // the child's peak resident memory
};

// Runs the program once and reaps it; kills it after a generous bound so a
// hang is reported as such, never waited out. The program is the build's
// envpage, or the one ENVPAGE_PATH names at run time (to hold another
// build against the same tests).
ChildResult RunChild(const ChildRun& run, Output output);

// How the result reads in a failure message.
std::string Describe(const ChildResult& result);

const char* Name(Input input);
const char* Name(Output output);
