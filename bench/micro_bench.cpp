// Microbenchmarks of the gateway's decoding and of the page, on the real
// POSIX platform: UrlDecode and SplitFields on plain, plus-heavy and
// escape-dense text; ReadFormData reading a typical form body from a file
// on standard input; RenderPage listing environments of growing length, and
// one dense with characters to escape.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "form_text.h"
#include "platform.h"
#include "runtime.h"
#include "url_decode.h"

using namespace gateway;

extern char** environ;

namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

// Generated text is kept between benchmarks of the same shape.
const std::string& CachedValue(std::size_t size, FormMix mix) {
  static std::map<std::pair<std::size_t, FormMix>, std::string> cache;
  auto [it, fresh] = cache.try_emplace({size, mix});
  if (fresh) it->second = MakeValueText(size, mix);
  return it->second;
}

const std::string& CachedForm(std::size_t size, FormMix mix, std::size_t pair_size) {
  static std::map<std::pair<std::size_t, FormMix>, std::string> cache;
  auto [it, fresh] = cache.try_emplace({size, mix});
  if (fresh) it->second = MakeFormText(size, mix, pair_size);
  return it->second;
}

// Frees the last request's memory and hands it back to the system, so each
// run pays for fresh pages as a process does.
void ForgetRequest() {
  request = CgiRequest{};
  malloc_trim(0);
}

// Times work alone on the steady clock, with prepare run untimed before
// each run: pausing the benchmark's own timers costs more than a small run.
template <typename Prepare, typename Work>
void TimeEachRun(benchmark::State& state, Prepare prepare, Work work) {
  for (auto _ : state) {
    prepare();
    auto start = std::chrono::steady_clock::now();
    work();
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

void SetBytesProcessed(benchmark::State& state, std::int64_t per_iteration) {
  state.SetBytesProcessed(state.iterations() * per_iteration);
}

void BM_UrlDecode(benchmark::State& state, FormMix mix) {
  const std::string& text = CachedValue(static_cast<std::size_t>(state.range(0)), mix);
  std::string decoded;
  TimeEachRun(
      state, [&] { decoded = std::string(); },
      [&] {
        decoded = UrlDecode(text);
        benchmark::DoNotOptimize(decoded.data());
      });
  SetBytesProcessed(state, state.range(0));
}

void BM_SplitFields(benchmark::State& state, FormMix mix) {
  const std::string& text = CachedForm(static_cast<std::size_t>(state.range(0)), mix, 256);
  TimeEachRun(
      state,
      [] {
        ForgetRequest();
        request.fields.assign(1, FormField{});
      },
      [&] {
        SplitFields(text);
        benchmark::DoNotOptimize(request.fields.data());
      });
  SetBytesProcessed(state, state.range(0));
}

// The body waits in an unlinked file that becomes standard input.
void PutBodyOnStandardInput(const std::string& body) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr || std::fwrite(body.data(), 1, body.size(), file) != body.size() ||
      std::fflush(file) != 0 || dup2(fileno(file), STDIN_FILENO) < 0) {
    std::perror("micro_bench: body file");
    std::exit(1);
  }
  std::fclose(file);
}

void BM_ReadFormData(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  PutBodyOnStandardInput(MakeFormText(size, FormMix::kTypical, kTypicalPairSize));
  setenv("REQUEST_METHOD", "POST", 1);
  setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
  setenv("CONTENT_LENGTH", std::to_string(size).c_str(), 1);
  unsetenv("QUERY_STRING");
  TimeEachRun(
      state,
      [] {
        ForgetRequest();
        lseek(STDIN_FILENO, 0, SEEK_SET);
        LoadRequest();
      },
      [] {
        ReadFormData();
        benchmark::DoNotOptimize(request.fields.data());
      });
  SetBytesProcessed(state, state.range(0));
  ForgetRequest();
}

// A server's environment of the given length: entries of about 40 bytes,
// some with characters the page escapes; or, dense, of about 50 bytes with
// 2 or 3 of them in each, as bench/run's escape-dense listing has.
std::vector<std::string> MakeEnvironment(std::size_t count, bool dense) {
  std::vector<std::string> entries;
  entries.push_back("SERVER_SOFTWARE=bench/1.0");
  for (std::size_t i = 1; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (dense) {
      entries.push_back(i % 5 < 3 ? "HTTP_X_PREF_" + n + "=id=" + n + "&lang=\"en-GB\"; theme=dark"
                                  : "HTTP_X_TAG_" + n + "=<v" + n + "> in a quoted header value");
    } else {
      entries.push_back("HTTP_X_BENCH_" + n + "=value " + n +
                        (i % 4 == 0 ? " <a href=\"x\">&</a>" : " plain text here"));
    }
  }
  return entries;
}

// The page's size for the environment in place, from one rendering into
// a file.
std::int64_t PageBytes() {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) {
    std::perror("micro_bench: page file");
    std::exit(1);
  }
  ForgetRequest();
  LoadRequest();
  request.stdoutHandle = fileno(file);
  ReadFormData();
  RenderPage();
  SendHeld();
  std::int64_t bytes = lseek(fileno(file), 0, SEEK_END);
  std::fclose(file);
  return bytes;
}

// Rates in bytes of the page: the page's ten fixed lines weigh on a short
// listing when counted in entries.
void BM_RenderPage(benchmark::State& state, bool dense) {
  std::vector<std::string> entries = MakeEnvironment(static_cast<std::size_t>(state.range(0)), dense);
  std::vector<char*> bench_environ;
  for (std::string& entry : entries) bench_environ.push_back(entry.data());
  bench_environ.push_back(nullptr);
  int null_output = open("/dev/null", O_WRONLY);
  char** saved = environ;
  environ = bench_environ.data();
  const std::int64_t page_bytes = PageBytes();
  TimeEachRun(
      state,
      [&] {
        ForgetRequest();
        LoadRequest();
        request.stdoutHandle = null_output;  // the benchmark's own report stays on stdout
        ReadFormData();
      },
      [] {
        RenderPage();
        SendHeld();  // the page is held until it ends, as Main sends it
      });
  environ = saved;
  close(null_output);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  SetBytesProcessed(state, page_bytes);
}

void DecodeSizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {kKiB, 64 * kKiB, kMiB, 64 * kMiB}) b->Arg(size);
}

}  // namespace

BENCHMARK_CAPTURE(BM_UrlDecode, plain, FormMix::kPlain)->Apply(DecodeSizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_UrlDecode, plus_heavy, FormMix::kPlusHeavy)->Apply(DecodeSizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_UrlDecode, escape_dense, FormMix::kEscapeDense)->Apply(DecodeSizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_UrlDecode, typical, FormMix::kTypical)->Apply(DecodeSizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_SplitFields, plain, FormMix::kPlain)->Apply(DecodeSizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_SplitFields, plus_heavy, FormMix::kPlusHeavy)->Apply(DecodeSizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_SplitFields, escape_dense, FormMix::kEscapeDense)->Apply(DecodeSizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_SplitFields, typical, FormMix::kTypical)->Apply(DecodeSizes)->UseManualTime();
BENCHMARK(BM_ReadFormData)->Arg(kKiB)->Arg(kMiB)->Arg(32 * kMiB)->Arg(256 * kMiB)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderPage, typical, false)->Arg(30)->Arg(2000)->Arg(20000)
    ->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RenderPage, escape_dense, true)->Arg(20000)
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

// The program's own process settings first: its memory behaves as in a
// request.
int main(int argc, char** argv) {
  platform::PrepareProcess();
  platform::KeepFreedMemory();  // as the CGI program's Main sets it
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
