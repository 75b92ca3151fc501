// The responder's bounds over the fake network: where bodies are held, the
// memory bound over the process, the output a connection may queue before
// its next request runs, and the connections the descriptor limit allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "fastcgi_responder.h"
#include "fastcgi_wire.h"
#include "serving.h"

namespace {

using namespace fastcgi_wire;

std::vector<std::int64_t> runTimes;  // the fake clock at each run

// Answers with its body after its params, as the other responder tests' run.
int EchoRun(fastcgi::Exchange& exchange, const std::vector<std::string>& params) {
  runTimes.push_back(network.now);
  std::string text;
  for (const std::string& entry : params) text += entry + "\n";
  fastcgi::SendResponse(exchange, text + "|");
  char buffer[65536];
  for (std::size_t n; (n = fastcgi::ReadRequestBody(exchange, buffer, sizeof buffer)) > 0;) {
    fastcgi::SendResponse(exchange, std::string_view(buffer, n));
  }
  return 1;
}

// A body in records of 65,535 bytes, each byte telling its place.
std::string BodyOf(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 65535) % 26);
  return body;
}

std::string BodyRecords(int id, const std::string& body) {
  std::string records;
  for (std::size_t at = 0; at < body.size(); at += 65535) records += Stdin(id, body.substr(at, 65535));
  return records;
}

Outs ServeOne(std::string input) {
  network.connections.push_back(FakeConnection{});
  network.connections.back().pieces = {std::move(input)};
  fastcgi::ServeConnection(platform::AcceptWaitingConnection(kFakeListener).connection, EchoRun);
  return ParseOutput(network.connections.back().output);
}

class Bounds : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    ResetNetwork();
    runTimes.clear();
  }
};

TEST_F(Bounds, ABodyPastOneMebibyteGoesOnInAnUnlinkedFile) {
  struct DirectoryCase {
    std::vector<std::string> environment;
    std::string directory;
  };
  const DirectoryCase cases[] = {
      {{"ENVPAGE_FASTCGI_BODY_DIR=/srv/bodies", "TMPDIR=/tmp/x"}, "/srv/bodies"},
      {{"TMPDIR=/tmp/x"}, "/tmp/x"},
      {{"ENVPAGE_FASTCGI_BODY_DIR=", "TMPDIR="}, "/var/tmp"},
  };
  const std::string body = BodyOf(3 * 1048576 + 17);
  for (const DirectoryCase& c : cases) {
    SCOPED_TRACE(c.directory);
    ResetGateway();
    ResetNetwork();
    fake.environment = c.environment;
    const Outs out = ServeOne(Begin(1) + Params(1, {{"A", "1"}}) + ParamsEnd(1) + BodyRecords(1, body) + StdinEnd(1));
    EXPECT_EQ(Response(1, "A=1\n|" + body, 1), out);
    // Past the 1 MiB in memory the body goes to the file, its start too.
    ASSERT_EQ(1u, network.files.size());
    EXPECT_EQ(body, network.files[0]);
    EXPECT_TRUE(network.filesClosed[0]);
    EXPECT_EQ(c.directory, network.fileDirectory);
  }
}

TEST_F(Bounds, WithoutAFileABodyStaysInMemoryWhileTheProcessHasRoom) {
  network.filesFail = true;
  const std::string body = BodyOf(2 * 1048576);
  EXPECT_EQ(Response(1, "|" + body, 1), ServeOne(Begin(1) + ParamsEnd(1) + BodyRecords(1, body) + StdinEnd(1)));
  // Asked once, not for each of the 17 records past the first mebibyte.
  EXPECT_EQ(1, network.fileOpens);
}

TEST_F(Bounds, BodiesThatWaitMoveToTheirFilesAndLeaveTheMemoryToOthers) {
  // 40 uploads of 900,000 bytes on one connection, none ended: 36 MB, past
  // half the 64 MiB bound, so those waiting go to their files. Then 40
  // requests of about 1 MiB of params each: with the bodies still in
  // memory the bound would refuse most; every one is answered. Then the
  // uploads end, and each body comes back whole from its file.
  const std::string value(1048576 - 64, 'p');
  std::vector<std::string> bodies;
  std::string input;
  for (int id = 1; id <= 40; ++id) {
    bodies.push_back(BodyOf(900000 + id));
    input += Begin(id, kKeep) + Params(id, {{"U", std::to_string(id)}}) + ParamsEnd(id) + BodyRecords(id, bodies.back());
  }
  for (int id = 41; id <= 80; ++id) {
    const std::string stream = Pair("P", value);
    input += Begin(id, kKeep);
    for (std::size_t at = 0; at < stream.size(); at += 65535) input += Rec(kParams, id, stream.substr(at, 65535));
    input += ParamsEnd(id) + StdinEnd(id);
  }
  for (int id = 1; id <= 40; ++id) input += StdinEnd(id);
  const Outs out = ServeOne(input);
  Outs want;
  for (int id = 41; id <= 80; ++id) want = want + Response(id, "P=" + value + "\n|", 1);
  for (int id = 1; id <= 40; ++id) want = want + Response(id, "U=" + std::to_string(id) + "\n|" + bodies[id - 1], 1);
  EXPECT_EQ(want, out);
  EXPECT_GE(network.files.size(), 1u);
  for (std::size_t i = 0; i < network.files.size(); ++i) EXPECT_TRUE(network.filesClosed[i]) << i;
}

TEST_F(Bounds, ParamsPastTheProcessBoundAreRefused) {
  // 65 requests on one connection, each with just under 1 MiB of params
  // not yet ended: the 64 MiB over the process, room counted, hold at least
  // 60 of them; once it is full the others are refused. Then each held one
  // ends and is answered.
  const std::string value(1048576 - 8, 'p');
  const std::string stream = Pair("P", value);
  std::string input;
  for (int id = 1; id <= 65; ++id) {
    input += Begin(id, kKeep);
    for (std::size_t at = 0; at < stream.size(); at += 65535) input += Rec(kParams, id, stream.substr(at, 65535));
  }
  for (int id = 1; id <= 65; ++id) input += ParamsEnd(id) + StdinEnd(id);
  const Outs out = ServeOne(input);
  std::vector<int> refused;
  std::vector<int> answered;
  for (const Out& record : out) {
    if (record.type != kEnd) continue;
    (record.content[4] == 2 ? refused : answered).push_back(record.id);
  }
  EXPECT_EQ(65u, refused.size() + answered.size());
  EXPECT_GE(answered.size(), 60u);
  ASSERT_FALSE(refused.empty());
  EXPECT_LT(*std::max_element(answered.begin(), answered.end()), refused.front());
}

TEST_F(Bounds, ARequestRunsOnlyWhileItsConnectionsOutputIsUnderOneMebibyte) {
  // Three requests whose answers are 600 KB each, the peer taking nothing
  // before 1 s: the second runs beside 600 KB unsent, the third waits until
  // the peer takes them.
  network.timed = true;
  const std::string value(600000, 'v');
  std::string input;
  for (int id = 1; id <= 3; ++id) input += Request(id, kKeep, {{"V", value}});
  FakeConnection connection;
  connection.pieces = {input};
  connection.arrivalTimes = {0};
  connection.takesOutputFrom = 1000;
  connection.endAt = 2000;
  network.connections.push_back(connection);
  fastcgi::ServeConnection(platform::AcceptWaitingConnection(kFakeListener).connection, EchoRun);
  EXPECT_EQ((std::vector<std::int64_t>{0, 0, 1000}), runTimes);
  const Outs answer = Response(1, "V=" + value + "\n|", 1);
  EXPECT_EQ(answer + Response(2, "V=" + value + "\n|", 1) + Response(3, "V=" + value + "\n|", 1),
            ParseOutput(network.connections[0].output));
}

TEST_F(Bounds, NoRequestRunsWhileTheProcessHasItsBoundOfOutputNotTaken) {
  // 120 connections, one arriving each millisecond, each asking for an
  // answer of about 600 KB that its peer takes only from 1 s on: requests
  // run while the output not taken over the process is under 64 MiB, and
  // the rest once the peers take some. Every answer is whole.
  network.timed = true;
  const std::string value(600000, 'v');
  constexpr int kConnections = 120;
  for (int i = 0; i < kConnections; ++i) {
    FakeConnection connection;
    connection.pieces = {Request(1, 0, {{"V", value}})};
    connection.arrivalTimes = {i};
    connection.connectAt = i;
    connection.takesOutputFrom = 1000;
    connection.endAt = 2000;
    network.connections.push_back(connection);
  }
  EXPECT_EQ(1, fastcgi::RunResponder(kFakeListener, EchoRun));  // the fake listener fails once all are taken
  const Outs answer = Response(1, "V=" + value + "\n|", 1);
  for (const FakeConnection& connection : network.connections) EXPECT_EQ(answer, ParseOutput(connection.output));
  const std::size_t answerBytes = network.connections[0].output.size();
  const std::size_t early = std::count_if(runTimes.begin(), runTimes.end(), [](std::int64_t t) { return t < 1000; });
  // Each runs while less than the bound is queued: the one that passes it too.
  EXPECT_EQ((std::size_t{64} << 20) / answerBytes + 1, early);
  EXPECT_EQ(static_cast<std::size_t>(kConnections), runTimes.size());
}

TEST_F(Bounds, FcgiMaxConnsIsWhatTheDescriptorLimitHolds) {
  // Each connection may need a second descriptor for its body's file.
  const std::pair<std::int64_t, std::string> cases[] = {
      {-1, "1024"}, {1048576, "1024"}, {2056, "1024"}, {2054, "1023"}, {1024, "508"}, {9, "1"},
  };
  for (const auto& [limit, want] : cases) {
    SCOPED_TRACE(limit);
    ResetGateway();
    ResetNetwork();
    network.handleLimit = limit;
    network.connections.push_back(FakeConnection{});
    network.connections.back().pieces = {GetValues({"FCGI_MAX_CONNS"})};
    fastcgi::RunResponder(kFakeListener, EchoRun);
    EXPECT_EQ((Outs{Values(Byte(14) + Byte(static_cast<unsigned>(want.size())) + "FCGI_MAX_CONNS" + want)}),
              ParseOutput(network.connections[0].output));
  }
}

}  // namespace
