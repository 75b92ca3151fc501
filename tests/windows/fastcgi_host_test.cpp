// envpage.exe as a FastCGI responder started the way mod_fcgid and IIS
// start one on Windows (fastcgi_host.h), each answer compared byte for byte
// with what the same program writes as a CGI program for the same
// variables and body. The variables a request carries are those a CGI
// child really receives for the given block (wine appends its own), so
// both listings hold the same entries.
//
// With --bench [requests] it prints requests per second over one kept pipe
// connection beside the CGI program started for each request; with
// --pipelined [requests], how far a host gets that writes them all before
// it reads any answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "expected_pages.h"
#include "fastcgi_host.h"
#include "program_cases.h"
#include "run_program.h"

// Names the kind in failure messages, where GoogleTest shows a parameter.
void PrintTo(ServerKind kind, std::ostream* out) { *out << Name(kind); }

namespace {

constexpr DWORD kAnswerMs = 60000;  // the most one answer may take: only a fault comes near it
constexpr DWORD kShortMs = 5000;

struct HostCase {
  const char* name;  // the test's name
  std::vector<std::string> environment;
  std::string body{};
};

std::string FormBody(std::size_t atLeast, const std::string& last) {
  std::string body;
  while (body.size() < atLeast) body += "f" + std::to_string(body.size()) + "=v+%41&";
  return body + last;
}

std::vector<std::string> TypicalGet() {
  std::vector<std::string> environment = {
      "GATEWAY_INTERFACE=CGI/1.1", "SERVER_SOFTWARE=Microsoft-IIS/10.0", "SERVER_PROTOCOL=HTTP/1.1",
      "SERVER_NAME=localhost", "SERVER_PORT=80", "REQUEST_METHOD=GET", "SCRIPT_NAME=/cgi-bin/envpage.exe",
      "QUERY_STRING=name=Ann%20Lee&city=K%C3%B6ln", "REMOTE_ADDR=127.0.0.1", "HTTP_HOST=localhost",
      "HTTP_ACCEPT=text/html,application/xhtml+xml", "HTTP_USER_AGENT=Mozilla/5.0 <b>&\"x\""};
  for (int i = 0; i < 28; ++i) environment.push_back("HTTP_X_HEADER_" + std::to_string(i) + "=value " + std::to_string(i));
  return environment;
}

const std::vector<HostCase>& Cases() {
  static const std::vector<HostCase> cases = [] {
    const std::string form = "name=Ann+Lee&city=K%C3%B6ln&note=%3Cb%3E";
    const std::string large = FormBody(1536 * 1024, "end=1");
    const std::string largeBad = FormBody(3 * 1024 * 1024, "bad=%zz");
    return std::vector<HostCase>{
        {"Get", TypicalGet()},
        {"FormPost", FormPost(form.size()), form},
        {"BodyOverOneMebibyte", FormPost(large.size()), large},
        {"BodyOverOneMebibyteMalformedAtItsEnd", FormPost(largeBad.size()), largeBad},
        {"MalformedEscape", {"REQUEST_METHOD=GET", "QUERY_STRING=name=%ZZ", "SCRIPT_NAME=/cgi-bin/<env>page"}},
        {"ErrorPageForABodyThatEndsEarly", FormPost(10), "a=1"},
        {"PageLargerThanAPipeHolds", NumberedEntries(20000)},
        {"JsonListing", Joined(TypicalGet(), {"HTTP_ACCEPT=application/json"})},
    };
  }();
  return cases;
}

// What the CGI program answers, and the variables it was given: learnt
// once for each case.
struct Reference {
  Params params;
  std::string output;
  DWORD exitCode = 0;
};

const Reference& ReferenceFor(const HostCase& c) {
  static std::map<std::string, Reference> known;
  auto found = known.find(c.name);
  if (found != known.end()) return found->second;
  Reference reference;
  // The CGI child is given the case's own block, as the probe was, so wine
  // adds the same variables to both in the same places (wine 10 moves some
  // of a block it is given, so a block of the probe's would not do).
  reference.params = AsParams(ReceivedEnvironment(c.environment));
  Result result = RunProgram({c.environment, c.body});
  reference.output = result.output;
  reference.exitCode = result.exitCode;
  return known.emplace(c.name, std::move(reference)).first->second;
}

// A started responder, stopped after the test whatever happened.
class Host {
 public:
  explicit Host(ServerKind kind) : responder_(StartResponder(kind)) {}
  ~Host() {
    if (kept_ != INVALID_HANDLE_VALUE) CloseHandle(kept_);
    DWORD code = 0;
    StopResponder(responder_, 10000, &code);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Responder& responder() { return responder_; }
  ServerKind kind() const { return responder_.kind; }
  bool started() const { return responder_.process != nullptr; }

  // A new connection, the caller's to close.
  HANDLE Open() { return Connect(responder_, kShortMs); }

  // One request as the server of this kind sends it: on a new connection
  // closed after the answer (mod_fcgid), or on the one kept connection (IIS).
  FastCgiAnswer Ask(const Params& params, const std::string& body, int id = 1) {
    const bool fcgid = kind() == ServerKind::kFcgid;
    HANDLE connection = fcgid ? Open() : KeptConnection();
    FastCgiAnswer answer;
    if (connection == INVALID_HANDLE_VALUE) {
      answer.fault = "no connection";
      return answer;
    }
    if (!SendAll(connection, RequestBytes(kind(), id, !fcgid, params, body), kAnswerMs)) {
      answer.fault = "sending the request failed";
    } else {
      answer = ReadAnswer(connection, id, kAnswerMs, fcgid, kShortMs);
    }
    if (fcgid) CloseHandle(connection);
    return answer;
  }

  HANDLE KeptConnection() {
    if (kept_ == INVALID_HANDLE_VALUE) kept_ = Open();
    return kept_;
  }

 private:
  Responder responder_;
  HANDLE kept_ = INVALID_HANDLE_VALUE;
};

::testing::AssertionResult SameAnswer(const Reference& want, const FastCgiAnswer& got) {
  if (!got.fault.empty()) return ::testing::AssertionFailure() << "the answer failed: " << got.fault;
  if (!got.ended) return ::testing::AssertionFailure() << "no END_REQUEST";
  if (got.protocolStatus != 0) return ::testing::AssertionFailure() << "protocol status " << got.protocolStatus;
  if (got.otherIds) return ::testing::AssertionFailure() << "records for another request id";
  if (got.appStatus != want.exitCode) {
    return ::testing::AssertionFailure() << "app status " << got.appStatus << ", the CGI program exits "
                                         << want.exitCode;
  }
  return SameBytes(want.output, got.out);
}

const ServerKind kKinds[] = {ServerKind::kFcgid, ServerKind::kIis};

std::string KindName(ServerKind kind) { return kind == ServerKind::kFcgid ? "Fcgid" : "Iis"; }

// --- Each case, as each server sends it.

using KindAndCase = std::tuple<ServerKind, std::size_t>;

class WindowsFastCgiEveryCase : public ::testing::TestWithParam<KindAndCase> {};

TEST_P(WindowsFastCgiEveryCase, AnswersWhatTheCgiProgramWrites) {
  const auto [kind, index] = GetParam();
  const HostCase& c = Cases()[index];
  const Reference& reference = ReferenceFor(c);
  Host host(kind);
  ASSERT_TRUE(host.started()) << "CreateProcess error " << GetLastError();
  const FastCgiAnswer answer = host.Ask(reference.params, c.body);
  EXPECT_TRUE(SameAnswer(reference, answer));
  // Without FCGI_KEEP_CONN the responder closes the connection; mod_fcgid
  // waits for that.
  if (kind == ServerKind::kFcgid) {
    EXPECT_TRUE(answer.closedAfter) << "the connection stayed open";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsFastCgiEveryCase,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::Range<std::size_t>(0, 8)),
                         [](const ::testing::TestParamInfo<KindAndCase>& info) {
                           return KindName(std::get<0>(info.param)) + "_" + Cases()[std::get<1>(info.param)].name;
                         });

// --- What a server does to a responder over its life.

class WindowsFastCgiHost : public ::testing::TestWithParam<ServerKind> {};

std::string KindParamName(const ::testing::TestParamInfo<ServerKind>& info) { return KindName(info.param); }

TEST_P(WindowsFastCgiHost, AHostThatDisconnectsMidAnswerLeavesTheResponderServing) {
  Host host(GetParam());
  ASSERT_TRUE(host.started());
  const HostCase& big = Cases()[6];  // a page of megabytes, far more than the pipe holds
  const Reference& page = ReferenceFor(big);
  HANDLE first = host.Open();
  ASSERT_NE(INVALID_HANDLE_VALUE, first);
  ASSERT_TRUE(SendAll(first, RequestBytes(GetParam(), 1, true, page.params, ""), kAnswerMs));
  EXPECT_EQ(16384u, ReadSome(first, 16384, kAnswerMs).size());
  CloseHandle(first);
  if (GetParam() == ServerKind::kIis) {
    // IIS opens a new connection to the same process once its kept one failed.
    Sleep(100);
  }
  const Reference& get = ReferenceFor(Cases()[0]);
  HANDLE second = host.Open();
  ASSERT_NE(INVALID_HANDLE_VALUE, second) << "no connection after the first went away";
  ASSERT_TRUE(SendAll(second, RequestBytes(GetParam(), 1, true, get.params, ""), kAnswerMs));
  EXPECT_TRUE(SameAnswer(get, ReadAnswer(second, 1, kAnswerMs)));
  CloseHandle(second);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(host.responder().process, 0)) << "the responder ended";
}

TEST_P(WindowsFastCgiHost, TheShutdownEventEndsAnIdleResponder) {
  Host host(GetParam());
  ASSERT_TRUE(host.started());
  const Reference& get = ReferenceFor(Cases()[0]);
  EXPECT_TRUE(SameAnswer(get, host.Ask(get.params, "")));
  // IIS keeps its connection open while the process idles.
  DWORD code = 0;
  EXPECT_TRUE(StopResponder(host.responder(), 10000, &code)) << "still running 10 s after the event";
  EXPECT_EQ(0u, code);
}

TEST_P(WindowsFastCgiHost, TheShutdownEventLetsTheRequestInHandFinish) {
  Host host(GetParam());
  ASSERT_TRUE(host.started());
  const HostCase& post = Cases()[2];  // a body of 1.5 MiB
  const Reference& reference = ReferenceFor(post);
  HANDLE connection = host.Open();
  ASSERT_NE(INVALID_HANDLE_VALUE, connection);
  const bool keep = GetParam() == ServerKind::kIis;
  const std::string half = post.body.substr(0, post.body.size() / 2);
  // The first half's records without the empty one that would end the body.
  const std::string firstHalf = StdinBytes(GetParam(), 1, half);
  ASSERT_TRUE(SendAll(connection, BeginAndParams(GetParam(), 1, keep, reference.params), kAnswerMs));
  ASSERT_TRUE(SendAll(connection, firstHalf.substr(0, firstHalf.size() - 8), kAnswerMs));
  SetEvent(host.responder().shutdownEvent);
  Sleep(200);
  // The rest after the event: the request is still answered whole.
  ASSERT_TRUE(SendAll(connection, StdinBytes(GetParam(), 1, post.body.substr(half.size())), kAnswerMs));
  EXPECT_TRUE(SameAnswer(reference, ReadAnswer(connection, 1, kAnswerMs)));
  CloseHandle(connection);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(host.responder().process, 10000))
      << "still running 10 s after the answer";
  DWORD code = 0xffffffff;
  GetExitCodeProcess(host.responder().process, &code);
  EXPECT_EQ(0u, code);
}

TEST_P(WindowsFastCgiHost, AnswersFcgiGetValues) {
  Host host(GetParam());
  ASSERT_TRUE(host.started());
  HANDLE connection = host.Open();
  ASSERT_NE(INVALID_HANDLE_VALUE, connection);
  std::string fault;
  const Params values =
      AskValues(GetParam(), connection, {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"}, kShortMs, &fault);
  CloseHandle(connection);
  ASSERT_TRUE(fault.empty()) << fault;
  std::map<std::string, std::string> byName(values.begin(), values.end());
  for (const char* name : {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(1u, byName.count(name));
    const std::string& value = byName[name];
    EXPECT_FALSE(value.empty());
    EXPECT_EQ(std::string::npos, value.find_first_not_of("0123456789")) << value;
  }
  EXPECT_TRUE(byName["FCGI_MPXS_CONNS"] == "0" || byName["FCGI_MPXS_CONNS"] == "1");
}

// Params are bytes: the listing shows them as they came, whatever the
// process's code page (a CGI environment would have gone through it).
// scripts/test-windows runs this under code page 932 as well, where 0x81
// opens a double-byte character.
TEST_P(WindowsFastCgiHost, ParamsAreListedByteForByte) {
  Host host(GetParam());
  ASSERT_TRUE(host.started());
  const std::vector<std::string> entries = {"SERVER_SOFTWARE=Caf\xe9 <\x81>", "REQUEST_METHOD=GET",
                                            "HTTP_X_BYTES=\x81 \xff\xfe\x80\x7f", "HTTP_X_UTF8=K\xc3\xb6ln",
                                            "HTTP_X_LAST=\x81"};
  const FastCgiAnswer answer = host.Ask(AsParams(entries), "");
  ASSERT_TRUE(answer.ended) << answer.fault;
  EXPECT_EQ(0u, answer.appStatus);
  EXPECT_TRUE(SameBytes(ExpectedEnvironmentPage(Escaped("Caf\xe9 <\x81>"), EscapedAll(entries)), answer.out));
}

INSTANTIATE_TEST_SUITE_P(Servers, WindowsFastCgiHost, ::testing::ValuesIn(kKinds), KindParamName);

// IIS sends one request at a time on its one connection, for as long as
// the process lives; the ids vary here, so an answer under a stale id shows.
TEST(WindowsFastCgiIis, AnswersAThousandRequestsOnOneKeptConnection) {
  Host host(ServerKind::kIis);
  ASSERT_TRUE(host.started());
  const Reference& page = ReferenceFor(Cases()[0]);
  const Reference& error = ReferenceFor(Cases()[4]);
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    const Reference& want = i % 2 == 0 ? page : error;
    ASSERT_TRUE(SameAnswer(want, host.Ask(want.params, "", 1 + i % 7)));
  }
}

// A host may write request after request on its kept connection before it
// reads any answer. The pipe holds 8 KiB each way, so the responder must
// read on while its answers wait for the host (up to its own output bound,
// which these stay below), or both sides stall writing. Two pages, each
// request an id of its own, so a lost or swapped answer shows.
class WindowsFastCgiPipelined : public ::testing::TestWithParam<int> {};

constexpr DWORD kPipelinedWriteMs = 30000;  // the case's bound: writing, then as long again for the answers

std::string PipelinedRequests(const std::vector<const Reference*>& pages, int count) {
  std::string requests;
  for (int i = 0; i < count; ++i) {
    const Reference& page = *pages[static_cast<std::size_t>(i) % pages.size()];
    requests += RequestBytes(ServerKind::kIis, i + 1, true, page.params, "");
  }
  return requests;
}

TEST_P(WindowsFastCgiPipelined, AnswersEveryRequestWrittenBeforeAnyAnswerIsRead) {
  const int count = GetParam();
  const std::vector<const Reference*> pages = {&ReferenceFor(Cases()[0]), &ReferenceFor(Cases()[7])};
  Host host(ServerKind::kIis);
  ASSERT_TRUE(host.started());
  HANDLE connection = host.KeptConnection();
  ASSERT_NE(INVALID_HANDLE_VALUE, connection);
  const std::string requests = PipelinedRequests(pages, count);
  ASSERT_TRUE(SendAll(connection, requests, kPipelinedWriteMs))
      << "the host could not write its " << requests.size() << " bytes of requests: the responder stopped reading";
  std::string fault;
  std::size_t bytes = 0;
  const std::vector<FastCgiAnswer> answers = ReadAnswers(connection, count, kPipelinedWriteMs, &fault, &bytes);
  ASSERT_TRUE(fault.empty()) << fault << " (" << bytes << " bytes of answers)";
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(SameAnswer(*pages[static_cast<std::size_t>(i) % pages.size()], answers[static_cast<std::size_t>(i)]))
        << "request " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, WindowsFastCgiPipelined, ::testing::Values(200, 400),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// mod_fcgid opens the pipe by name for each request; a second connection
// comes while the first holds a request whose body stalls: it is answered
// long before the stall ends.
TEST(WindowsFastCgiFcgid, ASecondConnectionIsAnsweredWhileTheFirstStalls) {
  Host host(ServerKind::kFcgid);
  ASSERT_TRUE(host.started());
  const HostCase& post = Cases()[1];
  const Reference& stalled = ReferenceFor(post);
  HANDLE first = host.Open();
  ASSERT_NE(INVALID_HANDLE_VALUE, first);
  ASSERT_TRUE(SendAll(first, BeginAndParams(ServerKind::kFcgid, 1, false, stalled.params), kShortMs));
  const std::string stdin_records = StdinBytes(ServerKind::kFcgid, 1, post.body);
  const std::size_t split = 8 + 5;  // the first STDIN header and five bytes of the body
  ASSERT_TRUE(SendAll(first, stdin_records.substr(0, split), kShortMs));

  const Reference& get = ReferenceFor(Cases()[0]);
  const ULONGLONG before = GetTickCount64();
  HANDLE second = host.Open();
  ASSERT_NE(INVALID_HANDLE_VALUE, second) << "no second connection while the first is open";
  ASSERT_TRUE(SendAll(second, RequestBytes(ServerKind::kFcgid, 1, false, get.params, ""), kShortMs));
  // The stall lasts 10 s; a responder serving one connection at a time
  // answers only after it.
  const FastCgiAnswer beside = ReadAnswer(second, 1, 10000);
  const ULONGLONG took = GetTickCount64() - before;
  EXPECT_TRUE(SameAnswer(get, beside));
  EXPECT_LT(took, 5000u) << "the second connection waited for the first";
  CloseHandle(second);

  ASSERT_TRUE(SendAll(first, stdin_records.substr(split), kShortMs));
  EXPECT_TRUE(SameAnswer(stalled, ReadAnswer(first, 1, kAnswerMs)));
  CloseHandle(first);
}

// --- A CGI run stays a CGI run: Apache's runtime gives a CGI program the
// read end of a pipe that is a named pipe's inbound server end, which
// GetNamedPipeInfo calls PIPE_SERVER_END as it does a listening FastCGI
// pipe. The program must read its body there and write the page to its
// output.
TEST(WindowsCgiStaysCgi, AnInboundNamedPipeServerEndIsTheBody) {
  const std::string body = "a=1&b=%41%42";
  const std::vector<std::string> environment = FormPost(body.size());
  const std::string name = "\\\\.\\pipe\\apr-pipe-" + std::to_string(GetCurrentProcessId()) + ".cgi";
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, 0, 1, 0, 65536, 1, &inheritable);
  ASSERT_NE(INVALID_HANDLE_VALUE, read_end);
  HANDLE write_end = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, write_end);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(write_end, body.data(), static_cast<DWORD>(body.size()), &written, nullptr));
  CloseHandle(write_end);

  HANDLE out_read = nullptr, out_write = nullptr;
  ASSERT_TRUE(CreatePipe(&out_read, &out_write, &inheritable, 0));
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  std::string block;
  for (const std::string& entry : environment) {
    block += entry;
    block.push_back('\0');
  }
  block.push_back('\0');
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string program(path, n);
  program.resize(program.find_last_of("\\/") + 1);
  program += "envpage.exe";
  std::string command_line = "\"" + program + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = read_end;
  startup.hStdOutput = out_write;
  startup.hStdError = nullptr;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, block.data(), nullptr,
                             &startup, &process));
  CloseHandle(read_end);
  CloseHandle(out_write);
  std::string output;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(out_read, chunk, sizeof chunk, &got, nullptr) && got > 0) output.append(chunk, got);
  CloseHandle(out_read);
  const bool ended = WaitForSingleObject(process.hProcess, 20000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process.hProcess, 0xdead);
  DWORD code = 0xffffffff;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  ASSERT_TRUE(ended) << "the program took the pipe for a FastCGI listener";
  EXPECT_EQ(0u, code);
  EXPECT_TRUE(SameBytes(RunProgram({environment, body}).output, output));
}

// --- The bench: the CGI program started for each request beside one
// responder answering on one kept connection, in alternating rounds.
int Bench(int requests) {
  const Reference& get = ReferenceFor({"Get", TypicalGet()});
  Responder responder = StartResponder(ServerKind::kIis);
  HANDLE connection = Connect(responder, kShortMs);
  // Every way out stops the responder, which would otherwise outlive the bench.
  const auto finish = [&](int status, const std::string& why) {
    if (!why.empty()) std::printf("bench: %s\n", why.c_str());
    if (connection != INVALID_HANDLE_VALUE) CloseHandle(connection);
    DWORD code = 0;
    StopResponder(responder, 10000, &code);
    return status;
  };
  if (connection == INVALID_HANDLE_VALUE) return finish(1, "no connection to the responder");
  const std::string request = RequestBytes(ServerKind::kIis, 1, true, get.params, "");
  const int cgiRequests = std::max(10, requests / 10);
  std::vector<double> ratios;
  for (int round = 1; round <= 3; ++round) {
    LARGE_INTEGER frequency, start, middle, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (int i = 0; i < requests; ++i) {
      FastCgiAnswer answer;
      if (!SendAll(connection, request, kAnswerMs) ||
          !(answer = ReadAnswer(connection, 1, kAnswerMs)).ended || answer.out != get.output) {
        return finish(1, "request " + std::to_string(i + 1) + " was not answered with the page (" + answer.fault + ")");
      }
    }
    QueryPerformanceCounter(&middle);
    for (int i = 0; i < cgiRequests; ++i) {
      if (RunProgram({TypicalGet()}).output != get.output) {
        return finish(1, "CGI run " + std::to_string(i + 1) + " did not write the page");
      }
    }
    QueryPerformanceCounter(&end);
    const double fastcgi = requests / (double(middle.QuadPart - start.QuadPart) / frequency.QuadPart);
    const double cgi = cgiRequests / (double(end.QuadPart - middle.QuadPart) / frequency.QuadPart);
    ratios.push_back(fastcgi / cgi);
    std::printf("round %d: FastCGI, one kept pipe connection: %.0f requests/s (%d); CGI, a process per request: "
                "%.1f requests/s (%d); ratio %.1f\n",
                round, fastcgi, requests, cgi, cgiRequests, fastcgi / cgi);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio %.1f (a GET of %zu variables, a page of %zu bytes)\n", ratios[1], get.params.size(),
              get.output.size());
  return finish(0, "");
}

// --- How far a host gets that writes all its requests on the kept
// connection before it reads any answer: whether its writing finished,
// and the bytes of answers it then got.
int BenchPipelined(int requests) {
  const Reference& get = ReferenceFor({"Get", TypicalGet()});
  Responder responder = StartResponder(ServerKind::kIis);
  HANDLE connection = Connect(responder, kShortMs);
  const auto finish = [&](int status) {
    if (connection != INVALID_HANDLE_VALUE) CloseHandle(connection);
    DWORD code = 0;
    StopResponder(responder, 10000, &code);
    return status;
  };
  if (connection == INVALID_HANDLE_VALUE) {
    std::printf("pipelined: no connection to the responder\n");
    return finish(1);
  }
  constexpr DWORD kStallMs = 10000;
  const std::string stream = PipelinedRequests({&get}, requests);
  LARGE_INTEGER frequency, start, written, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const bool finished = SendAll(connection, stream, kStallMs);
  QueryPerformanceCounter(&written);
  std::string fault;
  std::size_t bytes = 0;
  const std::vector<FastCgiAnswer> answers = ReadAnswers(connection, requests, kStallMs, &fault, &bytes);
  QueryPerformanceCounter(&end);
  const auto whole = std::count_if(answers.begin(), answers.end(),
                                   [&](const FastCgiAnswer& a) { return a.ended && a.out == get.output; });
  const auto ms = [&](const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
    return 1000.0 * double(to.QuadPart - from.QuadPart) / double(frequency.QuadPart);
  };
  if (finished) {
    std::printf("pipelined: %d GETs (%zu bytes) written before any answer is read: written in %.0f ms; ", requests,
                stream.size(), ms(start, written));
  } else {
    std::printf("pipelined: %d GETs (%zu bytes) written before any answer is read: the writing stalled (%.0f ms); ",
                requests, stream.size(), ms(start, written));
  }
  std::printf("the host got %zu bytes of answers, %lld of %d pages whole, in %.0f ms more%s%s\n", bytes,
              static_cast<long long>(whole), requests, ms(written, end), fault.empty() ? "" : ": ", fault.c_str());
  return finish(finished && whole == requests ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bench") {
    return Bench(argc > 2 ? std::atoi(argv[2]) : 2000);
  }
  if (argc > 1 && std::string(argv[1]) == "--pipelined") {
    return BenchPipelined(argc > 2 ? std::atoi(argv[2]) : 200);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
