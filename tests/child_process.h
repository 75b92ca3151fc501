// The built program run as a child process with an exact environment, on
// ordinary or hostile standard handles: descriptors that are closed, pipes that are non-blocking, fed or drained
// slowly, or whose reader has gone, and a device that is always full. The
// child starts with SIGPIPE at its default action, as a web server leaves
// it, so a program that does not ignore it itself dies of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

enum class Input {
  kPipe,             // a pipe fed with the input, then closed
  kNonBlockingPipe,  // the same, with O_NONBLOCK on the child's end
  kClosed,           // descriptor 0 not open at all
};

enum class Output {
  kPipe,             // a pipe read to its end
  kNonBlockingPipe,  // the same, with O_NONBLOCK on the child's end
  kReaderGone,       // a pipe whose read end was closed before the start
  kClosed,           // descriptor 1 not open at all
  kDevFull,          // /dev/full: every write fails with ENOSPC
  kFile,             // a regular file, read back afterwards
};

struct ChildRun {
  std::vector<std::string> environment;
  std::string input;
  Input inputKind = Input::kPipe;
  std::size_t piece = 0;                 // input handed over this many bytes at a time; 0: at once
  std::chrono::milliseconds pause{0};    // between input pieces, and between output reads
  std::string fileBefore;                // bytes already in an output file, the child starting after them
};

struct ChildResult {
  std::string output;        // what the pipe or the file received
  bool exited = false;       // ended through exit, not by a signal
  int exitStatus = -1;
  int signal = 0;            // the signal that ended it, when one did
  bool timedOut = false;     // did not end in time and was killed
  long peakKilobytes = 0;    // the child's peak resident memory
};

// Runs the program once and reaps it; kills it after a generous bound so a
// hang is reported as such, never waited out.
ChildResult RunChild(const ChildRun& run, Output output);

// How the result reads in a failure message.
std::string Describe(const ChildResult& result);

const char* Name(Input input);
const char* Name(Output output);
