// The fake platform's worker processes, the passed handle and the process
// id. A wait plays the next entry of the script; a process sent a
// termination request ends, with status 0, at the wait after. Past the end
// of the script a wait brings a termination request, so a supervisor under
// test always stops.
#include "fake_processes.h"

#include "fake_platform.h"
#include "serving.h"

FakeProcesses processes;

void ResetProcesses() { processes = FakeProcesses{}; }

namespace {

void EndFakeProcess(std::int64_t id, int status) {
  processes.running.erase(id);
  processes.ended.emplace_back(id, status);
}

}  // namespace

namespace platform {

Handle GetFirstPassedHandle() { return processes.firstPassed; }

ProcessId GetProcessId() { return processes.self; }

int CountProcessors() { return processes.processors; }

bool StartsProcesses() { return processes.startsProcesses; }

void SuperviseProcesses() { processes.supervising = true; }

ProcessId StartProcess(int (*serve)(Handle listener), Handle listener) {
  if (processes.failingStarts > 0) {
    --processes.failingStarts;
    return kNoProcess;
  }
  const ProcessId id = kFirstFakeProcess + static_cast<ProcessId>(processes.listeners.size());
  processes.listeners.push_back(listener);
  processes.procedures.push_back(serve);
  processes.running.insert(id);
  return id;
}

void WaitForProcesses() {
  bool stopped = false;
  for (ProcessId id : processes.terminationsSent) {
    if (processes.running.count(id) != 0) {
      EndFakeProcess(id, 0);
      stopped = true;
    }
  }
  if (stopped) return;
  if (processes.waited == processes.waits.size()) {
    network.terminationRequested = true;
    return;
  }
  const FakeWait& wait = processes.waits[processes.waited++];
  network.now += wait.after;
  for (int n = 0; n < wait.ending && !processes.running.empty(); ++n) {
    EndFakeProcess(*processes.running.begin(), wait.status);
  }
  if (wait.terminate) network.terminationRequested = true;
}

void WaitForEndedProcess() {
  ++processes.endWaits;
  for (ProcessId id : processes.terminationsSent) {
    if (processes.running.count(id) != 0) {
      EndFakeProcess(id, 0);
      return;
    }
  }
  // Nothing would ever end: the real wait would last for ever.
  processes.waitedForever = true;
  while (!processes.running.empty()) EndFakeProcess(*processes.running.begin(), 0);
}

void PauseUnlessTerminated(int milliseconds) {
  processes.pauses.push_back(milliseconds);
  network.now += milliseconds;
}

ProcessId TakeEndedProcess(int& status) {
  if (processes.ended.empty()) return kNoProcess;
  const auto [id, its_status] = processes.ended.front();
  processes.ended.pop_front();
  status = its_status;
  return id;
}

void RequestTermination(ProcessId process) { processes.terminationsSent.push_back(process); }

}  // namespace platform
