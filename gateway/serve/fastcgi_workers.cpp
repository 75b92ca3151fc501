// The program's own worker processes: told to by ENVPAGE_FASTCGI_WORKERS,
// the process that found the listener starts that many workers on it and
// supervises them. The workers share the listener, so the kernel hands each
// connection to one of them; the supervisor never accepts one itself. It
// starts a worker again when one ends, backing off while workers keep
// ending at once, and on a termination request passes it on to every
// worker, waits until each has finished what it holds and ended, and ends
// with status 0.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log_text.h"
#include "platform.h"
#include "process_log.h"
#include "serve.h"
#include "serving.h"

namespace gateway {

namespace {

constexpr int kMostWorkers = 256;

// A worker that ends sooner than this after its start ended at once: in a
// row, such ends make the supervisor wait before it starts workers again,
// so a worker that cannot serve is not started again and again in a loop.
constexpr std::int64_t kQuickEndMilliseconds = 1000;
constexpr int kFirstDelayMilliseconds = 100;
constexpr int kLongestDelayMilliseconds = 5000;

struct Worker {
  platform::ProcessId id;
  std::int64_t started;  // platform::GetMonotonicTime()
};

// The wait before workers are started again, after quickRounds rounds in a
// row in which a worker ended at once (or could not be started): none
// after the first, then 100 ms, doubling up to 5 s.
int RestartDelayMilliseconds(int quickRounds) {
  if (quickRounds < 2) return 0;
  int delay = kFirstDelayMilliseconds;
  for (int round = 2; round < quickRounds && delay < kLongestDelayMilliseconds; ++round) delay *= 2;
  return delay < kLongestDelayMilliseconds ? delay : kLongestDelayMilliseconds;
}

enum class Ends { kNone, kLate, kQuick };

// Takes every worker that has ended off the list, with a line on standard
// error for each while the supervisor is not stopping. kQuick when one of
// them ended at once.
Ends TakeEndedWorkers(std::vector<Worker>& workers, bool stopping) {
  Ends ends = Ends::kNone;
  int status = 0;
  const std::int64_t now = platform::GetMonotonicTime();
  for (platform::ProcessId id; (id = platform::TakeEndedProcess(status)) != platform::kNoProcess;) {
    for (auto worker = workers.begin(); worker != workers.end(); ++worker) {
      if (worker->id != id) continue;
      if (now - worker->started < kQuickEndMilliseconds) ends = Ends::kQuick;
      else if (ends == Ends::kNone) ends = Ends::kLate;
      workers.erase(worker);
      break;
    }
    if (!stopping) {
      WriteProcessLine("worker process " + std::to_string(id) + " ended with status " +
                         std::to_string(status) + "; starting another");
    }
  }
  return ends;
}

int SuperviseWorkers(std::intptr_t listener, int count) {
  platform::SuperviseProcesses();
  std::vector<Worker> workers;
  int quickRounds = 0;
  while (!platform::TerminationRequested()) {
    bool startFailed = false;
    while (static_cast<int>(workers.size()) < count && !platform::TerminationRequested()) {
      const platform::ProcessId id = platform::StartProcess(ServeFastcgi, listener);
      if (id == platform::kNoProcess) {
        startFailed = true;
        WriteProcessLine("a worker process could not be started; trying again");
        break;
      }
      workers.push_back({id, platform::GetMonotonicTime()});
    }
    // After a failed start there may be nothing to wait for: the pause
    // below comes before the next try.
    if (!startFailed) platform::WaitForProcesses();
    if (platform::TerminationRequested()) break;
    // A wake-up that finds no worker ended (its end was taken with an
    // earlier one) changes nothing.
    const Ends ends = TakeEndedWorkers(workers, false);
    if (ends == Ends::kNone && !startFailed) continue;
    quickRounds = ends == Ends::kQuick || startFailed ? quickRounds + 1 : 0;
    const int delay = RestartDelayMilliseconds(quickRounds);
    if (delay > 0) platform::PauseUnlessTerminated(delay);
  }
  // Each worker finishes the request in hand and ends; none is started again.
  TakeEndedWorkers(workers, true);
  for (const Worker& worker : workers) platform::RequestTermination(worker.id);
  for (;;) {
    TakeEndedWorkers(workers, true);
    if (workers.empty()) break;
    platform::WaitForEndedProcess();
  }
  return 0;
}

}  // namespace

int ReadWorkerCount(std::string_view setting, int processors) {
  if (setting.empty()) return 0;
  if (setting == "auto") return processors < 1 ? 1 : processors > kMostWorkers ? kMostWorkers : processors;
  // Digits only: no sign, blank or suffix, and nothing guessed.
  if (setting.size() > 3) return -1;
  int count = 0;
  for (char c : setting) {
    if (c < '0' || c > '9') return -1;
    count = count * 10 + (c - '0');
  }
  return count >= 1 && count <= kMostWorkers ? count : -1;
}

int ServeFastcgiListener(std::intptr_t listener) {
  // The setting comes from the environment the program was started with,
  // never from its arguments: under CGI a query string without '=' reaches
  // a program as its arguments, so a client could set it. And it is read
  // only here, once a listener has made this a responder.
  const std::string setting = platform::GetVariable("ENVPAGE_FASTCGI_WORKERS").value_or("");
  const int count = ReadWorkerCount(setting, platform::CountProcessors());
  if (count == 0) return ServeFastcgi(listener);
  if (count < 0) {
    std::string line = "ENVPAGE_FASTCGI_WORKERS=";
    AppendForLog(line, setting);
    WriteProcessLine(line + " is neither a number of worker processes from 1 to 256 nor auto");
    return 2;
  }
  // Where the backend starts no process (Windows has no fork), a count set
  // is refused, not ignored.
  if (!platform::StartsProcesses()) {
    std::string line = "ENVPAGE_FASTCGI_WORKERS=";
    AppendForLog(line, setting);
    WriteProcessLine(line + ": worker processes cannot be started on this system; leave it unset to serve alone");
    return 2;
  }
  return SuperviseWorkers(listener, count);
}

}  // namespace gateway
