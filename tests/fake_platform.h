// An in-memory platform under the gateway: an environment, an input that
// arrives in given pieces, and an output that behaves as a file or a pipe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal.h"

struct FakePlatform {
  std::vector<std::string> environment;  // NAME=value entries, in order

  std::string input;
  std::size_t inputOffset = 0;
  std::size_t largestRead = SIZE_MAX;     // a read hands over at most this much
  std::vector<std::size_t> readRequests;  // the count asked for by each read

  std::string output;
  bool outputSeekable = false;  // a regular file when true, a pipe when false
  std::size_t outputPosition = 0;
  int positionCalls = 0;  // SetHandlePosition and TruncateHandle together
  int writes = 0;         // WriteHandle calls
};

extern FakePlatform fake;

// Thrown by the fake EndProcess, so a test can run Main and look afterwards.
struct ProcessEnded {
  int status;
};

// A fresh request record and platform, ready for one case.
void ResetGateway();

// Runs Main to its end and returns the exit status.
int RunMain();
