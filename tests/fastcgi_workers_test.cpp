// The worker setting, the supervisor over fake processes, and how Main
// finds its listener: on standard input or passed by a service manager.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "fake_processes.h"
#include "runtime.h"
#include "serving.h"
#include "process_log.h"
#include "serve.h"

using namespace gateway;

namespace {

struct CountCase {
  const char* setting;
  int processors;
  int count;
};

TEST(WorkerCount, ReadsDigitsAutoOrNothing) {
  const CountCase cases[] = {
      {"", 8, 0},     {"1", 8, 1},     {"3", 8, 3},     {"256", 8, 256}, {"064", 8, 64},  {"auto", 6, 6},
      {"auto", 1, 1}, {"auto", 0, 1},  {"auto", 300, 256}, {"0", 8, -1},  {"257", 8, -1}, {"1000", 8, -1},
      {"-1", 8, -1},  {"+3", 8, -1},   {" 3", 8, -1},   {"3 ", 8, -1},   {"3x", 8, -1},   {"Auto", 8, -1},
      {"AUTO", 8, -1}, {"auto ", 8, -1}, {"0x10", 8, -1}, {"99999999999999999999", 8, -1},
  };
  for (const CountCase& c : cases) {
    EXPECT_EQ(ReadWorkerCount(c.setting, c.processors), c.count)
        << "\"" << c.setting << "\" with " << c.processors << " processors";
  }
}

class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    ResetNetwork();
    ResetProcesses();
  }

  int Serve(const std::string& setting) {
    fake.environment = {"ENVPAGE_FASTCGI_WORKERS=" + setting};
    return ServeFastcgiListener(kFakeListener);
  }

  static std::vector<std::int64_t> Ids(std::initializer_list<int> numbers) {
    std::vector<std::int64_t> ids;
    for (int n : numbers) ids.push_back(kFirstFakeProcess + n);
    return ids;
  }
};

TEST_F(Workers, StartsTheCountOnTheListenerAndAcceptsNothing) {
  processes.waits = {{0, 0, true}};
  EXPECT_EQ(Serve("3"), 0);
  EXPECT_TRUE(processes.supervising);
  ASSERT_EQ(processes.listeners, (std::vector<std::intptr_t>(3, kFakeListener)));
  for (auto* procedure : processes.procedures) EXPECT_EQ(procedure, &ServeFastcgi);
  // The supervisor neither accepted a connection nor ran a responder.
  EXPECT_EQ(network.accepted, 0u);
  EXPECT_FALSE(network.terminationNoted);
  EXPECT_EQ(processes.terminationsSent, Ids({0, 1, 2}));
  EXPECT_TRUE(processes.running.empty()) << "returned before every worker had ended";
  EXPECT_EQ(fake.errorOutput, "");
}

TEST_F(Workers, StartsAnotherWhenOneEnds) {
  processes.waits = {{1, 137, false}, {0, 0, false}, {1, 1, true}};
  EXPECT_EQ(Serve("3"), 0);
  EXPECT_EQ(processes.listeners.size(), 4u);
  EXPECT_EQ(fake.errorOutput, "envpage: worker process 500 ended with status 137; starting another\n");
  // The end that came with the termination request is not replaced.
  EXPECT_EQ(processes.terminationsSent, Ids({2, 3}));
  EXPECT_TRUE(processes.pauses.empty()) << "the first end in a while is replaced at once";
  EXPECT_TRUE(processes.running.empty());
}

TEST_F(Workers, TheLinesAreHeadedByTheProgramsOwnName) {
  NameProgram("/usr/lib/cgi-bin/mypage");
  processes.waits = {{1, 137, false}, {0, 0, false}, {1, 1, true}};
  EXPECT_EQ(Serve("3"), 0);
  EXPECT_EQ(fake.errorOutput, "mypage: worker process 500 ended with status 137; starting another\n");
  SetUp();
  NameProgram("/usr/lib/cgi-bin/mypage");
  EXPECT_EQ(Serve("x"), 2);
  EXPECT_EQ(fake.errorOutput.rfind("mypage: ENVPAGE_FASTCGI_WORKERS=x ", 0), 0u) << fake.errorOutput;
}

// Under spawn-fcgi standard error is the null device: the supervisor's
// lines go to the system log instead, each whole.
TEST_F(Workers, WithStandardErrorDiscardedItsLinesGoToTheSystemLog) {
  fake.errorDiscarded = true;
  processes.waits = {{1, 137, false}, {0, 0, false}, {1, 1, true}};
  EXPECT_EQ(Serve("3"), 0);
  EXPECT_EQ(fake.systemLog,
            std::vector<std::string>{"envpage: worker process 500 ended with status 137; starting another\n"});
  SetUp();
  fake.errorDiscarded = true;
  EXPECT_EQ(Serve("abc"), 2);
  EXPECT_EQ(fake.systemLog, std::vector<std::string>{"envpage: ENVPAGE_FASTCGI_WORKERS=abc is neither a number of "
                                                     "worker processes from 1 to 256 nor auto\n"});
  EXPECT_EQ(fake.errorOutput, "");
}

TEST_F(Workers, BackOffWhileWorkersKeepEndingAtOnce) {
  processes.waits.assign(9, {2, 1, false});
  processes.waits.push_back({0, 0, true});
  EXPECT_EQ(Serve("2"), 0);
  EXPECT_EQ(processes.pauses, (std::vector<int>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));
  EXPECT_EQ(processes.listeners.size(), 20u);
  EXPECT_EQ(processes.terminationsSent, Ids({18, 19}));
}

TEST_F(Workers, AWakeUpWithNothingEndedChangesNothing) {
  processes.waits = {{1, 1, false}, {1, 1, false}, {0, 0, false}, {0, 0, false}, {1, 1, false}, {0, 0, true}};
  EXPECT_EQ(Serve("1"), 0);
  EXPECT_EQ(processes.pauses, (std::vector<int>{100, 200}));
  EXPECT_EQ(processes.listeners.size(), 4u);
}

TEST_F(Workers, AFailedStartIsTriedAgainAfterAPause) {
  processes.failingStarts = 3;
  processes.waits = {{0, 0, true}};
  EXPECT_EQ(Serve("1"), 0);
  EXPECT_EQ(processes.pauses, (std::vector<int>{100, 200}));
  EXPECT_EQ(processes.listeners.size(), 1u);
  std::string line = "envpage: a worker process could not be started; trying again\n";
  EXPECT_EQ(fake.errorOutput, line + line + line);
}

TEST_F(Workers, AutoIsOnePerProcessor) {
  for (int processors : {1, 6}) {
    SetUp();
    processes.processors = processors;
    processes.waits = {{0, 0, true}};
    EXPECT_EQ(Serve("auto"), 0);
    EXPECT_EQ(static_cast<int>(processes.listeners.size()), processors);
  }
}

TEST_F(Workers, AnyOtherSettingIsNamedAndEndsWithStatus2) {
  const struct {
    const char* setting;
    const char* shown;
  } cases[] = {{"0", "0"}, {"257", "257"}, {"many", "many"}, {"Auto", "Auto"}, {" 4", " 4"},
               {"4\n", "4\\x0a"}, {"a\\b", "a\\x5cb"}};
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(Serve(c.setting), 2) << c.setting;
    EXPECT_EQ(fake.errorOutput, std::string("envpage: ENVPAGE_FASTCGI_WORKERS=") + c.shown +
                                    " is neither a number of worker processes from 1 to 256 nor auto\n");
    EXPECT_TRUE(processes.listeners.empty());
    EXPECT_FALSE(processes.supervising);
    EXPECT_FALSE(network.terminationNoted) << c.setting << ": the responder ran";
  }
}

// Where no process can be started, a count is refused, not ignored.
TEST_F(Workers, WithoutProcessesACountIsRefused) {
  processes.startsProcesses = false;
  EXPECT_EQ(Serve("2"), 2);
  EXPECT_EQ(fake.errorOutput, "envpage: ENVPAGE_FASTCGI_WORKERS=2: worker processes cannot be started on this "
                              "system; leave it unset to serve alone\n");
  EXPECT_TRUE(processes.listeners.empty());
  EXPECT_FALSE(network.terminationNoted) << "the responder ran";
}

TEST_F(Workers, UnsetOrEmptyServesAlone) {
  for (bool set : {false, true}) {
    SetUp();
    if (set) fake.environment = {"ENVPAGE_FASTCGI_WORKERS="};
    network.terminationRequested = true;  // the responder returns at once
    EXPECT_EQ(ServeFastcgiListener(kFakeListener), 0);
    EXPECT_TRUE(network.terminationNoted) << "the responder did not run in this process";
    EXPECT_TRUE(processes.listeners.empty());
    EXPECT_FALSE(processes.supervising);
  }
}

// --- How Main finds a listener. The fake's standard input is no listener;
// a passed handle is one when it is the fake listener.

struct PassedCase {
  const char* label;
  std::vector<std::string> environment;
  std::intptr_t passed;
  bool serves;  // FastCGI on the passed handle; else the CGI page
};

TEST(SocketActivation, TakesAPassedListenerOnlyWhenItIsOneAndNamedForThisProcess) {
  const PassedCase cases[] = {
      {"named for this process", {"LISTEN_PID=4242", "LISTEN_FDS=1"}, kFakeListener, true},
      {"with names for the descriptors", {"LISTEN_FDS=1", "LISTEN_PID=4242", "LISTEN_FDNAMES=x"}, kFakeListener, true},
      {"for another process", {"LISTEN_PID=4243", "LISTEN_FDS=1"}, kFakeListener, false},
      {"the id written otherwise", {"LISTEN_PID=04242", "LISTEN_FDS=1"}, kFakeListener, false},
      {"two sockets", {"LISTEN_PID=4242", "LISTEN_FDS=2"}, kFakeListener, false},
      {"no LISTEN_FDS", {"LISTEN_PID=4242"}, kFakeListener, false},
      {"no LISTEN_PID", {"LISTEN_FDS=1"}, kFakeListener, false},
      {"the handle is no listener", {"LISTEN_PID=4242", "LISTEN_FDS=1"}, 3, false},
      {"nothing passed", {}, kFakeListener, false},
  };
  for (const PassedCase& c : cases) {
    ResetGateway();
    ResetNetwork();
    ResetProcesses();
    fake.environment = c.environment;
    fake.environment.push_back("REQUEST_METHOD=GET");
    processes.firstPassed = c.passed;
    network.terminationRequested = true;  // a responder returns at once
    EXPECT_EQ(RunMain(), 0) << c.label;
    EXPECT_EQ(network.terminationNoted, c.serves) << c.label;
    EXPECT_EQ(fake.output.rfind("Status: 200 OK\r\n", 0) == 0, !c.serves) << c.label << ": " << fake.output;
  }
}

TEST(SocketActivation, APassedListenerGetsTheWorkers) {
  ResetGateway();
  ResetNetwork();
  ResetProcesses();
  fake.environment = {"LISTEN_PID=4242", "LISTEN_FDS=1", "ENVPAGE_FASTCGI_WORKERS=2"};
  processes.firstPassed = kFakeListener;
  processes.waits = {{0, 0, true}};
  EXPECT_EQ(RunMain(), 0);
  EXPECT_EQ(processes.listeners, (std::vector<std::intptr_t>(2, kFakeListener)));
}

}  // namespace
