// Fake worker processes under the supervisor: starts are recorded, not
// made, and what happens while the supervisor waits is scripted.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <utility>
#include <vector>

// What happens during one WaitForProcesses call.
struct FakeWait {
  int ending = 0;  // how many of the running processes end, the oldest first
  int status = 0;  // with this status
  bool terminate = false;  // a termination request arrives (after the ends)
  std::int64_t after = 0;  // the milliseconds the fake clock moves on first
};

struct FakeProcesses {
  int processors = 4;               // what CountProcessors says
  std::int64_t self = 4242;         // what GetProcessId says
  std::intptr_t firstPassed = 3;    // what GetFirstPassedHandle says
  bool supervising = false;         // SuperviseProcesses was called
  int failingStarts = 0;            // so many StartProcess calls fail next
  bool startsProcesses = true;      // what StartsProcesses says

  // Each started process's listener and procedure, in order; the n-th
  // (from 0) has the id kFirstFakeProcess + n.
  std::vector<std::intptr_t> listeners;
  std::vector<int (*)(std::intptr_t)> procedures;
  std::set<std::int64_t> running;
  std::deque<std::pair<std::int64_t, int>> ended;  // ended, not taken yet

  std::vector<FakeWait> waits;  // the script, one entry per wait from the first
  std::size_t waited = 0;
  std::vector<int> pauses;  // the milliseconds of each PauseUnlessTerminated
  std::vector<std::int64_t> terminationsSent;
  int endWaits = 0;            // WaitForEndedProcess calls
  bool waitedForever = false;  // one of them had nothing to wait for
};

constexpr std::int64_t kFirstFakeProcess = 500;

extern FakeProcesses processes;

// Fresh fake processes: none started, no script.
void ResetProcesses();
