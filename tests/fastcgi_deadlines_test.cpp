// The responder's time rules on the fake clock: each at, just before and
// just after its deadline, and the wait that comes from the nearest one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "fake_processes.h"
#include "fastcgi_responder.h"
#include "fastcgi_wire.h"
#include "runtime.h"
#include "serve.h"
#include "serving.h"

using namespace gateway;

namespace {

using namespace fastcgi_wire;

// Answers with its params and its body, as the responder test's run does.
int EchoRun(fastcgi::Exchange& exchange, const std::vector<std::string>& params) {
  std::string text;
  for (const std::string& entry : params) text += entry + "\n";
  fastcgi::SendResponse(exchange, text + "|");
  char buffer[4096];
  for (std::size_t n; (n = fastcgi::ReadRequestBody(exchange, buffer, sizeof buffer)) > 0;) {
    fastcgi::SendResponse(exchange, std::string_view(buffer, n));
  }
  return 1;
}

struct Arrival {
  std::int64_t at;
  std::string bytes;
};

struct DeadlineCase {
  std::string label;
  std::vector<Arrival> arrivals;
  std::int64_t takesOutputFrom;  // the peer takes no output before
  std::int64_t terminateAt;      // SIGTERM, or -1
  Outs want;                     // what was answered
  std::int64_t wantClosedAt;
  std::size_t wantArrivalsRead;  // how many arrivals were read, whole
  std::int64_t peerEndsAt = -1;  // the peer closes its sending side then
};

const std::string kHalf = Begin(1) + Params(1, {{"A", "1"}});
const std::string kRest = ParamsEnd(1) + StdinEnd(1);
const Outs kAnswer = Response(1, "A=1\n|", 1);
const std::string kLarge(200000, 'L');  // an answer that waits in the queue
const Outs kLargeAnswer = Response(1, "L=" + kLarge + "\n|", 1);
const std::string kKeptLarge = Request(1, kKeep, {{"L", kLarge}});
const std::string kRefused = Begin(1, 0, 2) + Params(1, {{"A", "1"}});  // unknown role, the body still to come
const std::string kMidBody = kHalf + ParamsEnd(1) + Stdin(1, "ab");

std::vector<DeadlineCase> DeadlineCases() {
  const Outs refusal = {End(1, 0, 3)};
  const Outs midBody = Response(1, "A=1\n|ab", 1);
  const std::string cd = Stdin(1, "cd");
  const std::string keptHead = Begin(1, kKeep) + Params(1, {{"A", "1"}}) + ParamsEnd(1);
  return {
      // Read time-out: 60 s without a byte while a body is coming.
      {"read: half a body, then nothing", {{0, kMidBody}}, 0, -1, {}, 60000, 1},
      {"read: the rest just before the deadline", {{0, kMidBody}, {59999, StdinEnd(1)}}, 0, -1, midBody, 64999, 2},
      {"read: the rest at the deadline", {{0, kMidBody}, {60000, StdinEnd(1)}}, 0, -1, {}, 60000, 1},
      {"read: each byte moves it on", {{0, kMidBody}, {50000, cd}, {109999, StdinEnd(1)}}, 0, -1,
       Response(1, "A=1\n|abcd", 1), 114999, 3},
      {"read: a record half in", {{0, kMidBody + cd.substr(0, 3)}, {59999, cd.substr(3)}}, 0, -1, {}, 119999, 2},
      // A request's start: 20 s from the accept for the first request, from
      // its begin for a later one, to the end of its params, however the
      // bytes trickle.
      {"start: nothing comes", {{30000, Request(1, 0, {{"A", "1"}})}}, 0, -1, {}, 20000, 0},
      {"start: the request just before", {{19999, Request(1, 0, {{"A", "1"}})}}, 0, -1, kAnswer, 24999, 1},
      {"start: a header's first bytes change nothing", {{0, kHalf.substr(0, 3)}, {19999, kHalf.substr(3)}}, 0, -1, {},
       20000, 2},
      {"start: params trickle past it",
       {{0, Begin(1)}, {10000, Params(1, {{"A", "1"}})}, {19999, Params(1, {{"B", "2"}})}, {20000, kRest}}, 0, -1, {},
       20000, 3},
      {"start: the params end just before", {{0, kHalf}, {19999, kRest}}, 0, -1, kAnswer, 24999, 2},
      {"start: the params end, the body may take its time", {{0, kHalf + ParamsEnd(1)}, {50000, StdinEnd(1)}}, 0,
       -1, kAnswer, 55000, 2},
      {"start: a later request counts from its begin",
       {{0, keptHead + StdinEnd(1)}, {30000, Begin(1) + Params(1, {{"A", "1"}})}, {49999, kRest}}, 0, -1,
       kAnswer + kAnswer, 54999, 3},
      {"start: a later request past it",
       {{0, keptHead + StdinEnd(1)}, {30000, Begin(1) + Params(1, {{"A", "1"}})}, {50000, kRest}}, 0, -1, kAnswer,
       50000, 2},
      // Write time-out: 60 s without output taken; input does not count.
      {"write: taken just before the deadline", {{0, Request(1, 0, {{"L", kLarge}})}}, 59999, -1, kLargeAnswer,
       64999, 1},
      {"write: taken at the deadline", {{0, kKeptLarge}}, 60000, -1, {}, 60000, 1},
      {"write: input meanwhile changes nothing",
       {{0, kKeptLarge}, {20000, GetValues({})}, {40000, GetValues({})}, {59999, GetValues({})}}, 60001, -1, {},
       60000, 4},
      // Lingering close: once the answer is out the sending side is shut,
      // and what comes is read and dropped until the peer closes or 5 s.
      {"linger: nothing more comes", {{0, kRefused}}, 0, -1, refusal, 5000, 1},
      {"linger: the body and a management record meanwhile",
       {{0, kRefused}, {2000, StdinEnd(1)}, {4999, GetValues({"FCGI_MAX_REQS"})}}, 0, -1, refusal, 5000, 3},
      {"linger: something at the deadline", {{0, kRefused}, {5000, StdinEnd(1)}}, 0, -1, refusal, 5000, 1},
      {"linger: the peer closes", {{0, Request(1, 0, {{"A", "1"}})}}, 0, -1, kAnswer, 700, 1, 700},
      // After SIGTERM: 2 s for what is coming, idle kept connections at once;
      // what is whole by then is answered however long its output takes.
      {"grace: a body that never ends", {{0, kMidBody}}, 0, 1000, {}, 3000, 1},
      {"grace: the body ends just before", {{0, kMidBody}, {2999, StdinEnd(1)}}, 0, 1000, midBody, 7999, 2},
      {"grace: the body ends at the end of the grace", {{0, kMidBody}, {3000, StdinEnd(1)}}, 0, 1000, {}, 3000, 1},
      {"grace: a connection that has sent nothing yet", {{2999, Request(1, kKeep, {{"A", "1"}})}}, 0, 1000,
       kAnswer, 7999, 1},
      {"grace: nothing comes on a new connection", {{3000, Request(1, 0, {{"A", "1"}})}}, 0, 1000, {}, 3000, 0},
      {"grace: an idle kept connection closes at once", {{0, Request(1, kKeep, {{"A", "1"}})}}, 0, 1000, kAnswer,
       1000, 1},
      {"grace: an answer whose output outlasts it", {{0, kKeptLarge}}, 4000, 1000, kLargeAnswer, 9000, 1},
      {"grace: a request in hand, the next behind it on the connection",
       {{0, keptHead + Stdin(1, "ab")}, {2000, StdinEnd(1) + Request(1, kKeep, {{"A", "1"}})}}, 0, 1000,
       midBody + kAnswer, 7000, 2},
  };
}

class Deadlines : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    ResetNetwork();
    network.timed = true;
  }
};

TEST_F(Deadlines, EachRuleAtJustBeforeAndJustAfterItsDeadline) {
  for (const DeadlineCase& c : DeadlineCases()) {
    SCOPED_TRACE(c.label);
    ResetNetwork();
    network.timed = true;
    network.terminateAt = c.terminateAt;
    FakeConnection connection;
    for (const Arrival& arrival : c.arrivals) {
      connection.pieces.push_back(arrival.bytes);
      connection.arrivalTimes.push_back(arrival.at);
    }
    connection.takesOutputFrom = c.takesOutputFrom;
    connection.endAt = c.peerEndsAt;
    network.connections.push_back(connection);
    fastcgi::ServeConnection(platform::AcceptWaitingConnection(kFakeListener).connection, EchoRun);
    const FakeConnection& served = network.connections[0];
    EXPECT_FALSE(network.waitedForever);
    EXPECT_EQ(c.want, ParseOutput(served.output));
    EXPECT_EQ(c.wantClosedAt, served.closedAt);
    std::size_t read = 0;
    for (std::size_t i = 0; i < c.wantArrivalsRead; ++i) read += c.arrivals[i].bytes.size();
    EXPECT_EQ(read, served.bytesRead);
    EXPECT_EQ(1, served.closes);
  }
}

TEST_F(Deadlines, AnIdleKeptConnectionHasNoTimeOutAndTheLoopWaitsWithoutALimit) {
  FakeConnection connection;
  connection.pieces = {Request(1, kKeep, {{"A", "1"}})};
  connection.arrivalTimes = {0};
  network.connections.push_back(connection);
  fastcgi::ServeConnection(platform::AcceptWaitingConnection(kFakeListener).connection, EchoRun);
  // Answered, then nothing was left to wait for but the peer: the wait had
  // no limit (the fake then brings SIGTERM, which closes it).
  EXPECT_EQ(kAnswer, ParseOutput(network.connections[0].output));
  EXPECT_TRUE(network.waitedForever);
  ASSERT_FALSE(network.waitLimits.empty());
  EXPECT_EQ(-1, network.waitLimits.back());
}

TEST_F(Deadlines, TheWaitComesFromTheNearestDeadline) {
  // Half a body in two pieces, at 0 and at 10,000: the read deadline is
  // 60 s after the last byte, and the loop wakes for nothing before it.
  FakeConnection connection;
  connection.pieces = {kMidBody, Stdin(1, "cd")};
  connection.arrivalTimes = {0, 10000};
  network.connections.push_back(connection);
  fastcgi::ServeConnection(platform::AcceptWaitingConnection(kFakeListener).connection, EchoRun);
  EXPECT_EQ(70000, network.connections[0].closedAt);
  // First the request's start is waited for.
  EXPECT_EQ((std::vector<int>{20000, 60000, 60000}), network.waitLimits);
}

TEST_F(Deadlines, AFailedAcceptIsTriedAgainAfter100Milliseconds) {
  FakeConnection connection;
  connection.pieces = {Request(1, 0, {{"A", "1"}})};
  connection.arrivalTimes = {0};
  network.connections.push_back(connection);
  network.shortOfResourcesFor = 2;
  EXPECT_EQ(1, fastcgi::RunResponder(kFakeListener, EchoRun));  // the fake listener fails when all are closed
  ASSERT_GE(network.acceptTimes.size(), 3u);
  EXPECT_EQ((std::vector<std::int64_t>{0, 100, 200}),
            std::vector<std::int64_t>(network.acceptTimes.begin(), network.acceptTimes.begin() + 3));
  EXPECT_EQ(kAnswer, ParseOutput(network.connections[0].output));
}

// Peers refused by FCGI_WEB_SERVER_ADDRS, each connecting at its time: each
// address is named once in 60 s, counted from the line that named it.
struct RefusalCase {
  std::int64_t at;
  std::string peer;  // as the fake network reads it; "" where it cannot be told
  bool named;
};

std::string RefusalLine(const std::string& shown) {
  return "envpage: refused a connection from " + shown +
         ": not in FCGI_WEB_SERVER_ADDRS (each address named once a minute)\n";
}

TEST_F(Deadlines, ARefusedAddressIsNamedOnceAMinute) {
  const RefusalCase cases[] = {
      {0, "192.0.2.1", true},         {1, "192.0.2.1", false},     {2, "198.51.100.7", true},
      {59999, "192.0.2.1", false},    {60000, "192.0.2.1", true},  {60001, "198.51.100.7", false},
      {60002, "198.51.100.7", true},  {60003, "", true},           {60004, "::1", true},
      {60005, "::0001", false},
      {119999, "192.0.2.1", false},   {120000, "192.0.2.1", true}, {120001, "", false},
      {120003, "", true},             {120004, "127.0.0.1", false},  // served: no line
  };
  for (bool discarded : {false, true}) {
    SCOPED_TRACE(discarded ? "standard error is the null device" : "standard error is open");
    ResetGateway();
    ResetNetwork();
    network.timed = true;
    fake.environment = {"FCGI_WEB_SERVER_ADDRS=127.0.0.1"};
    fake.errorDiscarded = discarded;
    std::vector<std::string> want;
    for (const RefusalCase& c : cases) {
      FakeConnection connection;
      connection.pieces = {Request(1, 0, {{"A", "1"}})};
      connection.arrivalTimes = {c.at};
      connection.connectAt = c.at;
      connection.peerAddress = c.peer;
      network.connections.push_back(connection);
      if (!c.named) continue;
      want.push_back(RefusalLine(c.peer.empty() ? "a peer whose address cannot be told" : c.peer));
    }
    want.push_back("envpage: " + network.listenerFailure + "\n");
    EXPECT_EQ(1, fastcgi::RunResponder(kFakeListener, EchoRun));
    EXPECT_FALSE(network.waitedForever);
    ASSERT_EQ(std::size(cases), network.accepted);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].at, network.acceptTimes[i]) << i;
    EXPECT_EQ(kAnswer, ParseOutput(network.connections.back().output));
    std::string joined;
    for (const std::string& line : want) joined += line;
    if (discarded) {
      EXPECT_EQ("", fake.errorOutput);
      EXPECT_EQ(want, fake.systemLog);
    } else {
      EXPECT_EQ(joined, fake.errorOutput);
      EXPECT_TRUE(fake.systemLog.empty());
    }
  }
}

// The addresses as the line shows them.
TEST_F(Deadlines, ARefusedAddressIsShownAsItIsUsuallyWritten) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"\xc0\x00\x02\x01"s, "192.0.2.1"},
      {std::string(15, '\0') + '\x01', "::1"},
      {std::string(16, '\0'), "::"},
      {"\x20\x01\x0d\xb8"s + std::string(10, '\0') + "\x00\x01"s, "2001:db8::1"},
      // The longest run of zero groups goes, the first of equal ones; a
      // single zero group stays.
      {std::string("\x20\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 16),
       "2001:0:1::1:0:0"},
      {std::string("\x00\x01\x00\x00\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x07", 16),
       "1:0:2:3:4:5:6:7"},
      {std::string("\xfe\x80\x00\x00\x00\x00\x00\x00\x02\x1b\x21\xff\xfe\x3a\x00\x0a", 16),
       "fe80::21b:21ff:fe3a:a"},
  };
  for (const auto& [bytes, shown] : cases) {
    EXPECT_EQ(shown, fastcgi::FormatAddress(bytes));
  }
}

// The supervisor: a worker that ends within 1 s of its start ended at once,
// and two such rounds in a row make it wait before the next start.
TEST(WorkerDeadlines, AQuickEndIsOneWithinASecondOfTheStart) {
  const std::pair<std::int64_t, std::vector<int>> cases[] = {
      {999, {100}},  // both ends quick: the second round waits 100 ms
      {1000, {}},    // neither
  };
  for (const auto& [after, pauses] : cases) {
    SCOPED_TRACE(after);
    ResetGateway();
    ResetNetwork();
    ResetProcesses();
    FakeWait end{1, 1, false, after};
    processes.waits = {end, end, {0, 0, true, 0}};
    fake.environment = {"ENVPAGE_FASTCGI_WORKERS=1"};
    EXPECT_EQ(0, ServeFastcgiListener(kFakeListener));
    EXPECT_EQ(pauses, processes.pauses);
    // Each worker stopped was waited for until it ended.
    EXPECT_EQ(1, processes.endWaits);
    EXPECT_FALSE(processes.waitedForever);
  }
}

}  // namespace
