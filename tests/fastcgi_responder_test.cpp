// Whole FastCGI connections over the fake network: the bytes a server sends,
// the records the responder answers with, and what the run was handed.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "fastcgi_responder.h"
#include "serving.h"
#include "fastcgi_wire.h"
#include "reference_fastcgi.h"

namespace {

using namespace std::string_literals;
using namespace fastcgi_wire;

// --- The run: it echoes its params, then its body, and returns the STATUS
// param's value, or the number of params.

struct RunLog {
  std::vector<std::vector<std::string>> params;
  std::vector<std::string> bodies;
  std::vector<std::vector<std::size_t>> reads;  // what each ReadRequestBody returned
};

RunLog runLog;
std::size_t bodyReadSize = 4096;

int EchoRun(fastcgi::Exchange& exchange, const std::vector<std::string>& params) {
  runLog.params.push_back(params);
  std::string text;
  int status = static_cast<int>(params.size());
  for (const std::string& entry : params) {
    text += entry + "\n";
    if (entry.rfind("STATUS=", 0) == 0) status = std::stoi(entry.substr(7));
  }
  fastcgi::SendResponse(exchange, text + "|");
  std::string body;
  std::vector<std::size_t> reads;
  std::vector<char> buffer(bodyReadSize);
  for (;;) {
    std::size_t n = fastcgi::ReadRequestBody(exchange, buffer.data(), buffer.size());
    reads.push_back(n);
    if (n == 0) break;
    body.append(buffer.data(), n);
  }
  runLog.bodies.push_back(body);
  runLog.reads.push_back(reads);
  fastcgi::SendResponse(exchange, body);
  return status;
}

// Input as one piece, or cut into pieces of the given size.
std::vector<std::string> CutInput(const std::string& input, std::size_t piece) {
  if (piece == 0) return {input};
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < input.size(); at += piece) pieces.push_back(input.substr(at, piece));
  return pieces;
}

// Serves one connection with the given input and checks it was closed once
// and not used after; returns its output as records.
Outs Serve(std::vector<std::string> pieces, fastcgi::RunRequestFn run = EchoRun) {
  network.connections.push_back(FakeConnection{});
  network.connections.back().pieces = std::move(pieces);
  const platform::Handle handle = platform::AcceptWaitingConnection(kFakeListener).connection;
  fastcgi::ServeConnection(handle, run);
  const FakeConnection& connection = network.connections.back();
  EXPECT_EQ(1, connection.shutdowns);
  EXPECT_EQ(connection.output.size(), connection.outputAtShutdown) << "written after the sending side was shut";
  EXPECT_EQ(1, connection.closes);
  EXPECT_EQ(0, connection.usesAfterClose);
  return ParseOutput(connection.output);
}

class FastcgiResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGateway();
    ResetNetwork();
    runLog = RunLog{};
    bodyReadSize = 4096;
  }
};

struct ConnectionCase {
  std::string label;
  std::string input;
  Outs want;
  std::vector<std::vector<std::string>> wantParams;  // one entry for each run
  std::vector<std::string> wantBodies;
};

std::vector<ConnectionCase> ConnectionCases() {
  const std::string big(70000, 'b');
  const std::string boundValue(1048576 - 3 - 1 - 4, 'v');  // BIG=... fills the params bound exactly
  const std::string atBound = Pair("BIG", boundValue);
  const std::string pastBound = Pair("BIG", boundValue + "v");
  const std::string earlyBody(65535, 'e');
  std::string earlyPastBound;
  for (int i = 0; i < 16; ++i) earlyPastBound += Stdin(1, earlyBody);
  earlyPastBound += Stdin(1, std::string(18, 'e'));  // 16 * 65535 + 18 > 1 MiB

  return {
      {"one request without a body", Request(1, 0, {{"A", "1"}, {"B", "xy"}}),
       Response(1, "A=1\nB=xy\n|", 2), {{"A=1", "B=xy"}}, {""}},
      {"a body in two records",
       Begin(1) + Params(1, {{"A", "1"}}) + ParamsEnd(1) + Stdin(1, "hello ") + Stdin(1, "world") + StdinEnd(1),
       Response(1, "A=1\n|hello world", 1), {{"A=1"}}, {"hello world"}},
      {"a pair cut across PARAMS records",
       Begin(1) + Rec(kParams, 1, "\x01\x02" "A"s) + Rec(kParams, 1, "x") + Rec(kParams, 1, "y") + ParamsEnd(1) +
           StdinEnd(1),
       Response(1, "A=xy\n|", 1), {{"A=xy"}}, {""}},
      {"no params at all", Begin(1) + ParamsEnd(1) + StdinEnd(1), Response(1, "|", 0), {{}}, {""}},
      {"padding of any length is skipped, a high id kept",
       Rec(kBegin, 0x1234, "\x00\x01\x00\x00\x00\x00\x00\x00"s, 255) + Rec(kParams, 0x1234, Pair("K", "v"), 0) +
           Rec(kParams, 0x1234, "", 3) + Rec(kStdin, 0x1234, "data", 200) + Rec(kStdin, 0x1234, "", 1),
       Response(0x1234, "K=v\n|data", 1), {{"K=v"}}, {"data"}},
      {"a negative app status", Request(1, 0, {{"STATUS", "-5"}}), Response(1, "STATUS=-5\n|", -5),
       {{"STATUS=-5"}}, {""}},
      {"a response cut into records of 65,535", Request(1, 0, {{"X", big}}),
       Response(1, "X=" + big + "\n|", 1), {{"X=" + big}}, {""}},
      {"KEEP_CONN: two requests on one connection",
       Request(1, kKeep, {{"N", "1"}}, "one") + Request(1, 0, {{"N", "2"}}, "two"),
       Response(1, "N=1\n|one", 1) + Response(1, "N=2\n|two", 1), {{"N=1"}, {"N=2"}}, {"one", "two"}},
      {"without KEEP_CONN the next request is not read",
       Request(1, 0, {{"N", "1"}}) + Request(2, 0, {{"N", "2"}}), Response(1, "N=1\n|", 1), {{"N=1"}}, {""}},
      {"an unknown role, then a responder",
       Begin(1, kKeep, 2) + Params(1, {{"A", "1"}}) + ParamsEnd(1) + StdinEnd(1) + Request(2, 0, {{"B", "2"}}),
       Outs{End(1, 0, 3)} + Response(2, "B=2\n|", 1), {{"B=2"}}, {""}},
      {"an unknown role without KEEP_CONN closes", Begin(1, 0, 3) + Request(2, 0, {{"B", "2"}}),
       Outs{End(1, 0, 3)}, {}, {}},
      {"without KEEP_CONN no later request begins on the connection",
       Begin(1) + Params(1, {{"A", "1"}}) + Begin(2) + Params(2, {{"Z", "9"}}) + ParamsEnd(1) + StdinEnd(1),
       Response(1, "A=1\n|", 1), {{"A=1"}}, {""}},
      {"nor while its body is read",
       Begin(1) + ParamsEnd(1) + Stdin(1, "ab") + Begin(3, kKeep) + Stdin(1, "cd") + StdinEnd(1),
       Response(1, "|abcd", 0), {{}}, {"abcd"}},
      {"interleaved requests run as each is whole",
       Begin(1, kKeep) + Params(1, {{"A", "1"}}) + Begin(2, kKeep) + Params(2, {{"B", "2"}}) + ParamsEnd(2) +
           Stdin(1, "x") + StdinEnd(2) + ParamsEnd(1) + Stdin(1, "y") + StdinEnd(1),
       Response(2, "B=2\n|", 1) + Response(1, "A=1\n|xy", 1), {{"B=2"}, {"A=1"}}, {"", "xy"}},
      {"BEGIN_REQUEST again for the open id changes nothing",
       Begin(1) + Params(1, {{"A", "1"}}) + Begin(1, 0, 2) + ParamsEnd(1) + Stdin(1, "x") + Begin(1) + StdinEnd(1),
       Response(1, "A=1\n|x", 1), {{"A=1"}}, {"x"}},
      {"GET_VALUES: only the names asked for, each once",
       GetValues({"FCGI_MPXS_CONNS", "OTHER", "FCGI_MAX_CONNS", "FCGI_MPXS_CONNS"}),
       Outs{Values("\x0f\x01" "FCGI_MPXS_CONNS1\x0e\x04" "FCGI_MAX_CONNS1024"s)}, {}, {}},
      {"GET_VALUES for all three, and for none",
       GetValues({"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"}) + GetValues({}),
       Outs{Values("\x0e\x04" "FCGI_MAX_CONNS1024\x0d\x04" "FCGI_MAX_REQS1024\x0f\x01" "FCGI_MPXS_CONNS1"s),
            Values("")},
       {}, {}},
      {"management types other than GET_VALUES",
       Rec(99, 0, "xyz") + Rec(kBegin, 0, "\x00\x01\x00\x00\x00\x00\x00\x00"s) + Rec(kValuesResult, 0, "") +
           Rec(kAbort, 0, ""),
       Outs{Unknown(99), Unknown(kBegin), Unknown(kValuesResult), Unknown(kAbort)}, {}, {}},
      {"management records while params and the body are read",
       Begin(1) + GetValues({"FCGI_MAX_REQS"}) + Params(1, {{"A", "1"}}) + Rec(200, 0, "") + ParamsEnd(1) +
           Stdin(1, "abc") + GetValues({"FCGI_MAX_CONNS"}) + Stdin(1, "def") + Rec(77, 0, "q") + StdinEnd(1),
       Outs{Values("\x0d\x04" "FCGI_MAX_REQS1024"s), Unknown(200), Values("\x0e\x04" "FCGI_MAX_CONNS1024"s),
            Unknown(77)} +
           Response(1, "A=1\n|abcdef", 1),
       {{"A=1"}}, {"abcdef"}},
      {"records for ids not open are skipped",
       Stdin(5, "x") + Params(5, {{"Q", "1"}}) + Abort(5) + Begin(1) + Params(2, {{"Q", "2"}}) +
           Params(1, {{"A", "1"}}) + Stdin(2, "zz") + ParamsEnd(1) + Stdin(2, "yy") + Abort(2) + Stdin(1, "ok") +
           StdinEnd(1),
       Response(1, "A=1\n|ok", 1), {{"A=1"}}, {"ok"}},
      {"types a responder takes nothing from are skipped",
       Begin(1) + Rec(kData, 1, "d") + Rec(kStdout, 1, "o") + Params(1, {{"A", "1"}}) + Rec(kEnd, 1, "12345678") +
           ParamsEnd(1) + Rec(kData, 1, "d") + Rec(kParams, 1, Pair("LATE", "1")) + Rec(50, 1, "") +
           Stdin(1, "b") + StdinEnd(1),
       Response(1, "A=1\n|b", 1), {{"A=1"}}, {"b"}},
      {"body records before the params end are kept",
       Begin(1) + Params(1, {{"A", "1"}}) + Stdin(1, "early ") + Params(1, {{"B", "2"}}) + ParamsEnd(1) +
           Stdin(1, "late") + StdinEnd(1),
       Response(1, "A=1\nB=2\n|early late", 2), {{"A=1", "B=2"}}, {"early late"}},
      {"a body that ends before the params end",
       Begin(1) + Stdin(1, "all") + StdinEnd(1) + Stdin(1, "ignored") + ParamsEnd(1),
       Response(1, "|all", 0), {{}}, {"all"}},
      {"ABORT_REQUEST before the run: END_REQUEST, the run never called",
       Begin(1, kKeep) + Params(1, {{"A", "1"}}) + Abort(1) + ParamsEnd(1) + StdinEnd(1) +
           Request(1, 0, {{"N", "2"}}),
       Outs{End(1, 0, 0)} + Response(1, "N=2\n|", 1), {{"N=2"}}, {""}},
      {"ABORT_REQUEST while the body comes: END_REQUEST, the run never called",
       Begin(1, kKeep) + Params(1, {{"A", "1"}}) + ParamsEnd(1) + Stdin(1, "abc") + Abort(1) + Stdin(1, "def") +
           StdinEnd(1) + Request(1, 0, {{"N", "2"}}),
       Outs{End(1, 0, 0)} + Response(1, "N=2\n|", 1), {{"N=2"}}, {""}},
      {"ABORT_REQUEST with large params in",
       Begin(1) + ParamsStream(1, Pair("X", big)) + Stdin(1, "abc") + Abort(1), Outs{End(1, 0, 0)}, {}, {}},
      {"params of exactly 1 MiB", Begin(1) + ParamsStream(1, atBound) + StdinEnd(1),
       Response(1, "BIG=" + boundValue + "\n|", 1), {{"BIG=" + boundValue}}, {""}},
      {"params past 1 MiB: OVERLOADED, the rest skipped, the next request served",
       Begin(1, kKeep) + ParamsStream(1, pastBound) + Stdin(1, "x") + StdinEnd(1) + Request(1, 0, {{"N", "2"}}),
       Outs{End(1, 0, 2)} + Response(1, "N=2\n|", 1), {{"N=2"}}, {""}},
      {"params past 1 MiB without KEEP_CONN closes",
       Begin(1) + ParamsStream(1, pastBound) + StdinEnd(1) + Request(1, 0, {{"N", "2"}}),
       Outs{End(1, 0, 2)}, {}, {}},
      {"early body past 1 MiB: OVERLOADED",
       Begin(1) + Params(1, {{"A", "1"}}) + earlyPastBound + ParamsEnd(1) + StdinEnd(1),
       Outs{End(1, 0, 2)}, {}, {}},
      {"the connection ends in the body: the response still goes",
       Begin(1) + Params(1, {{"A", "1"}}) + ParamsEnd(1) + Stdin(1, "abc"),
       Response(1, "A=1\n|abc", 1), {{"A=1"}}, {"abc"}},
      {"the connection ends in the params: nothing runs", Begin(1) + Params(1, {{"A", "1"}}), {}, {}, {}},
      {"an empty connection", "", {}, {}, {}},
      {"malformed: version 0 first", Rec(kBegin, 1, "\x00\x01\x00\x00\x00\x00\x00\x00"s, -1, 0) +
                                         Request(1, 0, {{"A", "1"}}),
       {}, {}, {}},
      {"malformed: version 2 after an answer", GetValues({"FCGI_MAX_REQS"}) + Rec(9, 0, "", -1, 2) +
                                                   GetValues({"FCGI_MAX_REQS"}),
       Outs{Values("\x0d\x04" "FCGI_MAX_REQS1024"s)}, {}, {}},
      {"malformed: a header cut off", Begin(1) + "\x01\x04\x00"s, {}, {}, {}},
      {"malformed: a header cut off in the body, nothing runs",
       Begin(1) + ParamsEnd(1) + Stdin(1, "abc") + "\x01\x05"s, {}, {}, {}},
      {"malformed: content cut off", Begin(1) + Rec(kParams, 1, Pair("A", "1234567")).substr(0, 12), {}, {}, {}},
      {"malformed: padding cut off", Begin(1) + Rec(kParams, 1, Pair("A", "1"), 100).substr(0, 8 + 3 + 99), {},
       {}, {}},
      {"malformed: a name-value length past its stream",
       Begin(1) + Rec(kParams, 1, "\x05\x00" "AB"s) + ParamsEnd(1) + StdinEnd(1), {}, {}, {}},
      {"malformed: a 4-byte length cut off by the stream's end",
       Begin(1) + Rec(kParams, 1, "\x01\x80\x00" "A"s) + ParamsEnd(1) + StdinEnd(1), {}, {}, {}},
      {"malformed: GET_VALUES whose pair overruns, later records unanswered",
       Rec(kGetValues, 0, "\x0e\x00" "FCGI"s) + GetValues({"FCGI_MAX_REQS"}), {}, {}, {}},
      {"malformed: a BEGIN_REQUEST body under 8 bytes", Rec(kBegin, 1, "\x00\x01\x01"s) + Request(2, 0, {}),
       {}, {}, {}},
      {"malformed: a short BEGIN_REQUEST for a second id", Begin(1) + Rec(kBegin, 2, "\x00\x01"s) + ParamsEnd(1),
       {}, {}, {}},
      {"malformed in the body: nothing runs, even with KEEP_CONN",
       Begin(1, kKeep) + Params(1, {{"A", "1"}}) + ParamsEnd(1) + Stdin(1, "abc") + Rec(kStdin, 1, "def", -1, 7) +
           Request(1, 0, {{"N", "2"}}),
       {}, {}, {}},
      {"malformed after a whole request: it is still answered",
       Request(1, kKeep, {{"N", "1"}}, "b") + Rec(kStdin, 1, "def", -1, 7), Response(1, "N=1\n|b", 1), {{"N=1"}},
       {"b"}},
      {"malformed after a kept-alive request", Request(1, kKeep, {{"N", "1"}}) + "\x09" + Request(1, 0, {{"N", "2"}}),
       Response(1, "N=1\n|", 1), {{"N=1"}}, {""}},
  };
}

void CheckCase(const ConnectionCase& c, std::size_t piece) {
  runLog = RunLog{};
  ResetNetwork();
  EXPECT_EQ(c.want, Serve(CutInput(c.input, piece)));
  EXPECT_EQ(c.wantParams, runLog.params);
  EXPECT_EQ(c.wantBodies, runLog.bodies);
}

TEST_F(FastcgiResponderTest, ConnectionsTable) {
  for (const ConnectionCase& c : ConnectionCases()) {
    SCOPED_TRACE(c.label);
    CheckCase(c, 0);
  }
}

// The same answers whatever pieces the input arrives in and however small
// the run's reads are.
TEST_F(FastcgiResponderTest, ConnectionsTableInSmallPieces) {
  const std::pair<std::size_t, std::size_t> settings[] = {{1, 1}, {7, 3}, {4096, 5}, {65540, 65536}};
  for (const ConnectionCase& c : ConnectionCases()) {
    for (const auto& [piece, read] : settings) {
      // One byte at a time for the large cases costs seconds and shows nothing new.
      if (piece == 1 && c.input.size() > 100000) continue;
      SCOPED_TRACE(c.label + ", pieces of " + std::to_string(piece) + ", reads of " + std::to_string(read));
      bodyReadSize = read;
      CheckCase(c, piece);
    }
  }
}

TEST_F(FastcgiResponderTest, BodyIsHandedOverAsAsked) {
  struct BodyCase {
    std::string label;
    std::size_t piece;  // input pieces (0: one)
    std::size_t read;   // the run's read size
    std::vector<std::size_t> reads;
  };
  // 10 + 3 + 2 body bytes in three records.
  const std::string input = Begin(1) + ParamsEnd(1) + Stdin(1, "0123456789") + Stdin(1, "abc") + Stdin(1, "de") +
                            StdinEnd(1);
  const BodyCase cases[] = {
      {"reads of 4 go on across records already in", 0, 4, {4, 4, 4, 3, 0}},
      {"a large read takes every record already in", 0, 100, {15, 0}},
      // The run begins once the body is in, whatever pieces it came in.
      {"a large read in pieces of one byte", 1, 100, {15, 0}},
      {"reads of 1", 0, 1, std::vector<std::size_t>(15, 1)},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.label);
    runLog = RunLog{};
    ResetNetwork();
    bodyReadSize = c.read;
    Serve(CutInput(input, c.piece));
    std::vector<std::size_t> want = c.reads;
    if (c.read == 1) want.push_back(0);
    ASSERT_EQ(1u, runLog.reads.size());
    EXPECT_EQ(want, runLog.reads[0]);
    EXPECT_EQ("0123456789abcde", runLog.bodies[0]);
  }
}

// A run that sends more than a record, logs a line, reads its body to the
// end and sends again.
const std::string kLongTail(70000, 'z');

int LoggingRun(fastcgi::Exchange& exchange, const std::vector<std::string>&) {
  fastcgi::SendResponse(exchange, "first" + kLongTail);  // one whole record goes at once
  fastcgi::SendErrorLog(exchange, "a line\n");
  char buffer[16];
  while (fastcgi::ReadRequestBody(exchange, buffer, sizeof buffer) > 0) {
  }
  fastcgi::SendResponse(exchange, "second");
  return 3;
}

// A body past the bound of one body in memory: 17 records of 65,535 bytes.
std::string LongBody() {
  std::string records;
  for (int i = 0; i < 17; ++i) records += Stdin(1, std::string(65535, 'b'));
  return records;
}

TEST_F(FastcgiResponderTest, WholeRecordsGoAtOnceTheTailAndErrorLogWithTheEnd) {
  const std::string response = "first" + kLongTail + "second";
  const Outs whole = Serve({Begin(1) + ParamsEnd(1) + GetValues({"FCGI_MAX_REQS"}) + StdinEnd(1)}, LoggingRun);
  const Outs want = Outs{Values("\x0d\x04" "FCGI_MAX_REQS1024"s), {kStdout, 1, response.substr(0, 65535)},
                         {kStdout, 1, response.substr(65535)}, {kStdout, 1, ""}, {kStderr, 1, "a line\n"},
                         {kStderr, 1, ""}, End(1, 3, 0)};
  EXPECT_EQ(want, whole);

  // A body past its bound in memory waits in a file until it ends: an
  // abort or a malformed record before then leaves the run uncalled, and
  // the file is closed.
  const std::string head = Begin(1) + ParamsEnd(1) + LongBody();
  ResetNetwork();
  EXPECT_EQ((Outs{End(1, 0, 0)}), Serve({head, Abort(1)}, LoggingRun));
  EXPECT_EQ((std::vector<bool>{true}), network.filesClosed);
  ResetNetwork();
  EXPECT_EQ(Outs{}, Serve({head, Rec(kStdin, 1, "x", -1, 3)}, LoggingRun));
  EXPECT_EQ((std::vector<bool>{true}), network.filesClosed);
  // Aborted before its run, a request gets END_REQUEST alone.
  ResetNetwork();
  EXPECT_EQ((Outs{End(1, 0, 0)}), Serve({Begin(1) + ParamsEnd(1) + Abort(1)}, LoggingRun));
}

// --- The listener loop.

std::string OneRequest(const std::string& name) { return Request(1, 0, {{"N", name}}); }

void QueueConnection(std::string input, std::string peer = "") {
  FakeConnection connection;
  connection.pieces = {std::move(input)};
  connection.peerAddress = std::move(peer);
  network.connections.push_back(std::move(connection));
}

TEST_F(FastcgiResponderTest, ServesEveryConnectionInTurnUntilTheListenerFails) {
  QueueConnection(OneRequest("a"));
  QueueConnection("\x02garbage");  // malformed: that connection alone is closed
  QueueConnection(Request(1, kKeep, {{"N", "c"}}) + OneRequest("d"));
  EXPECT_EQ(1, fastcgi::RunResponder(kFakeListener, EchoRun));
  EXPECT_EQ("envpage: " + network.listenerFailure + "\n", fake.errorOutput);
  EXPECT_TRUE(network.terminationNoted);
  ASSERT_EQ(3u, network.accepted);
  EXPECT_EQ(Response(1, "N=a\n|", 1), ParseOutput(network.connections[0].output));
  EXPECT_EQ(Outs{}, ParseOutput(network.connections[1].output));
  EXPECT_EQ(Response(1, "N=c\n|", 1) + Response(1, "N=d\n|", 1), ParseOutput(network.connections[2].output));
  for (const FakeConnection& connection : network.connections) {
    EXPECT_EQ(1, connection.closes);
    EXPECT_EQ(0, connection.usesAfterClose);
  }
}

// Each peer with the list given, and whether it is served.
struct PeerCase {
  std::string list;  // FCGI_WEB_SERVER_ADDRS; nullptr-like "-" leaves it unset
  std::vector<std::pair<std::string, bool>> peers;
  std::string errorOutput;
};

TEST_F(FastcgiResponderTest, OnATcpListenerServesOnlyTheServersListed) {
  // Each refused peer is named on standard error (the clock stands still,
  // so each address once).
  const auto refused = [](const std::string& shown) {
    return "envpage: refused a connection from " + shown +
           ": not in FCGI_WEB_SERVER_ADDRS (each address named once a minute)\n";
  };
  const std::string unknown = "a peer whose address cannot be told";
  const PeerCase cases[] = {
      {" 127.0.0.1 ,::1,,\t192.0.2.1",
       {{"127.0.0.1", true}, {"198.51.100.7", false}, {"::1", true}, {"unix", true}, {"127.0.0.10", false},
        {"192.0.2.1", true}, {"::ffff:127.0.0.1", true}, {"::0001", true}, {"", false}},
       refused("198.51.100.7") + refused("127.0.0.10") + refused(unknown)},
      // Texts compare as addresses.
      {"::ffff:127.0.0.1,::0001", {{"127.0.0.1", true}, {"::1", true}, {"192.0.2.1", false}}, refused("192.0.2.1")},
      // Set, but naming no address: no TCP peer, whatever its address.
      {"",
       {{"127.0.0.1", false}, {"::1", false}, {"", false}, {"unix", true}},
       refused("127.0.0.1") + refused("::1") + refused(unknown)},
      {"localhost, 127.0.0.1.5",
       {{"127.0.0.1", false}, {"unix", true}},
       "envpage: FCGI_WEB_SERVER_ADDRS: \"localhost\" is no IP address, so no server matches it\n"
       "envpage: FCGI_WEB_SERVER_ADDRS: \"127.0.0.1.5\" is no IP address, so no server matches it\n" +
           refused("127.0.0.1")},
      // Unset: every peer, also one whose address cannot be told.
      {"-", {{"198.51.100.7", true}, {"", true}, {"::1", true}, {"unix", true}}, ""},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE("FCGI_WEB_SERVER_ADDRS=" + c.list);
    ResetGateway();
    ResetNetwork();
    if (c.list != "-") fake.environment = {"FCGI_WEB_SERVER_ADDRS=" + c.list};
    for (const auto& [address, served] : c.peers) QueueConnection(OneRequest(address), address);
    fastcgi::RunResponder(kFakeListener, EchoRun);
    EXPECT_EQ(c.errorOutput + "envpage: " + network.listenerFailure + "\n", fake.errorOutput);
    ASSERT_EQ(c.peers.size(), network.accepted);
    for (std::size_t i = 0; i < c.peers.size(); ++i) {
      SCOPED_TRACE("peer \"" + c.peers[i].first + "\"");
      const FakeConnection& connection = network.connections[i];
      EXPECT_EQ(1, connection.closes);
      if (c.peers[i].second) {
        EXPECT_EQ(Response(1, "N=" + c.peers[i].first + "\n|", 1), ParseOutput(connection.output));
      } else {
        EXPECT_EQ(0u, connection.bytesRead);
        EXPECT_EQ("", connection.output);
      }
    }
  }
}

TEST_F(FastcgiResponderTest, SplitsTheServerList) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"127.0.0.1", {"127.0.0.1"}},
      {" 127.0.0.1 , ::1 ", {"127.0.0.1", "::1"}},
      {",,a,\t,b,", {"a", "b"}},
      {"a b", {"a b"}},  // a blank inside is part of the text, and matches no address
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(want, fastcgi::SplitServerAddresses(text)) << text;
}

int TerminatingRun(fastcgi::Exchange& exchange, const std::vector<std::string>& params) {
  network.terminationRequested = true;  // SIGTERM arrives while the request is in hand
  return EchoRun(exchange, params);
}

// Each wait brings the next piece of a connection (the first with the wait
// after the accept, wait 1).
TEST_F(FastcgiResponderTest, SigtermInARequestFinishesItThenStops) {
  FakeConnection connection;
  connection.pieces = {Request(1, kKeep, {{"N", "1"}}, "body"), Request(1, 0, {{"N", "2"}})};
  network.connections.push_back(connection);
  EXPECT_EQ(0, fastcgi::RunResponder(kFakeListener, TerminatingRun));
  EXPECT_EQ(Response(1, "N=1\n|body", 1), ParseOutput(network.connections[0].output));
  EXPECT_EQ(network.connections[0].pieces[0].size(), network.connections[0].bytesRead);
  EXPECT_EQ(1, network.connections[0].closes);
  EXPECT_EQ((std::vector<std::string>{"body"}), runLog.bodies);
}

TEST_F(FastcgiResponderTest, SigtermWhileIdleBetweenRequestsClosesTheConnection) {
  // SIGTERM comes in wait 2, before the second request.
  FakeConnection connection;
  connection.pieces = {Request(1, kKeep, {{"N", "1"}}), OneRequest("2")};
  network.connections.push_back(connection);
  network.terminateAtWait = 2;
  EXPECT_EQ(0, fastcgi::RunResponder(kFakeListener, EchoRun));
  EXPECT_EQ(Response(1, "N=1\n|", 1), ParseOutput(network.connections[0].output));
  EXPECT_EQ(network.connections[0].pieces[0].size(), network.connections[0].bytesRead);
  // Every answer out and nothing unread: closed at once, there is no reset.
  EXPECT_EQ(0, network.connections[0].shutdowns);
  EXPECT_EQ(1, network.connections[0].closes);
}

TEST_F(FastcgiResponderTest, SigtermWithHalfARecordInAnswersThatRequestThenCloses) {
  // Wait 2 brings three bytes of the next header; SIGTERM comes in wait 3,
  // before the rest, which is coming: it is answered, then the connection
  // closes although the request kept it.
  const std::string next = Request(1, kKeep, {{"N", "2"}});
  FakeConnection connection;
  connection.pieces = {Request(1, kKeep, {{"N", "1"}}), next.substr(0, 3), next.substr(3)};
  network.connections.push_back(connection);
  network.terminateAtWait = 3;
  EXPECT_EQ(0, fastcgi::RunResponder(kFakeListener, EchoRun));
  EXPECT_EQ(Response(1, "N=1\n|", 1) + Response(1, "N=2\n|", 1), ParseOutput(network.connections[0].output));
  EXPECT_EQ(network.connections[0].pieces[0].size() + next.size(), network.connections[0].bytesRead);
  EXPECT_EQ(1, network.connections[0].closes);
}

// Connections already in the listener's queue at SIGTERM came before it:
// each is taken and answered, and none after them.
TEST_F(FastcgiResponderTest, SigtermTakesTheConnectionsAlreadyWaiting) {
  QueueConnection(OneRequest("a"));
  QueueConnection(OneRequest("b"));
  network.terminationRequested = true;
  EXPECT_EQ(0, fastcgi::RunResponder(kFakeListener, EchoRun));
  EXPECT_EQ(2u, network.accepted);
  EXPECT_EQ(Response(1, "N=a\n|", 1), ParseOutput(network.connections[0].output));
  EXPECT_EQ(Response(1, "N=b\n|", 1), ParseOutput(network.connections[1].output));
  // The fake listener fails once it has no more: stopping, that is no failure.
  EXPECT_EQ("", fake.errorOutput);
}

// A run that answers without reading the body, as for a GET or a PUT.
int AnswerOnlyRun(fastcgi::Exchange& exchange, const std::vector<std::string>&) {
  fastcgi::SendResponse(exchange, "page");
  return 0;
}

// On a unix socket, which keeps what was sent for its peer however the
// close comes, a connection whose requests all came whole reads what has
// come once the answer is out, then closes: the peer's later bytes are not
// waited for. One whose request was refused before its input ended reads
// on to the peer's close, so a peer still sending that request can finish
// and read its answer.
TEST_F(FastcgiResponderTest, OnAUnixSocketClosesOnceWhatHasComeIsReadUnlessThePeerMayStillSend) {
  const std::string head = Begin(1) + Params(1, {{"A", "1"}}) + ParamsEnd(1);
  const std::string whole = head + StdinEnd(1) + GetValues({"FCGI_MAX_REQS"});
  const std::string refused = Begin(1, 0, 2) + Params(1, {{"A", "1"}});
  const std::pair<std::vector<std::string>, std::size_t> cases[] = {
      {{whole, "after", "more"}, whole.size()},
      {{refused, Stdin(1, "x"), StdinEnd(1)}, refused.size() + Stdin(1, "x").size() + StdinEnd(1).size()},
  };
  for (const auto& [pieces, wantRead] : cases) {
    SCOPED_TRACE(pieces[0].size());
    ResetNetwork();
    network.resetsOnUnreadClose = false;
    Serve(pieces, AnswerOnlyRun);
    const FakeConnection& connection = network.connections.back();
    EXPECT_EQ(1, connection.shutdowns);
    EXPECT_EQ(1, connection.closes);
    EXPECT_EQ(wantRead, connection.bytesRead);
  }
}

// What the peer sends after the answer, before and after the request's
// end, management records among it: each piece arrives with one wait. The
// sending side is shut once the answer is out, and the connection closes
// only at the peer's close, everything it sent read: a socket closed with
// bytes unread is reset, and the reset would cut the answer on its way.
TEST_F(FastcgiResponderTest, ClosesOnlyOnceThePeerHasClosedToo) {
  struct LingerCase {
    std::string label;
    std::vector<std::string> pieces;
    std::size_t wantReadAtShutdown;  // pieces read before the sending side was shut
    std::size_t wantRead = SIZE_MAX;  // pieces read before the close: all unless given
  };
  const std::string head = Begin(1) + Params(1, {{"A", "1"}}) + ParamsEnd(1);
  const LingerCase cases[] = {
      {"refused before the body", {Begin(1, 0, 2) + Params(1, {{"A", "1"}}), Stdin(1, "x"), StdinEnd(1), "after"}, 1},
      {"records of other ids on the way to the end",
       {Begin(1, 0, 3), Stdin(1, "x") + GetValues({"FCGI_MAX_REQS"}) + Stdin(2, "y"), StdinEnd(2) + StdinEnd(1),
        "after"}, 1},
      // A request runs once its body has come, so the answer follows the end.
      {"a body past memory: answered after its end", {head + LongBody(), Stdin(1, "more"), StdinEnd(1), "after"}, 3},
      {"no end: answered at the peer's close", {head + LongBody(), Stdin(1, "more"), Stdin(1, "more")}, 3},
      // Nothing was sent, so there is no answer a reset could cut.
      {"a malformed record before any answer", {head + "\x07junkjunk", "anything", "at all"}, 1, 1},
      {"a malformed record in the drain", {Begin(1, 0, 3), Stdin(1, "x") + "\x07junkjunk", "more junk"}, 1},
      {"the end already in, then a management record", {head + StdinEnd(1), GetValues({"FCGI_MAX_REQS"}), "after"},
       1},
      {"the peer closed after a kept request", {Request(1, kKeep, {{"A", "1"}})}, 1},
  };
  for (const LingerCase& c : cases) {
    SCOPED_TRACE(c.label);
    ResetNetwork();
    network.resetsOnUnreadClose = true;
    Serve(c.pieces, AnswerOnlyRun);
    const FakeConnection& connection = network.connections.back();
    std::size_t atShutdown = 0;
    std::size_t all = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i < c.wantReadAtShutdown) atShutdown += c.pieces[i].size();
      if (i < c.wantRead) all += c.pieces[i].size();
    }
    EXPECT_EQ(atShutdown, connection.readAtShutdown);
    EXPECT_EQ(all, connection.bytesRead);
    EXPECT_EQ(1, connection.closes);
    // Nothing was answered once the request had ended: no GET_VALUES_RESULT.
    EXPECT_EQ(std::string::npos, connection.output.find("FCGI_MAX_REQS"));
  }
}

}  // namespace
