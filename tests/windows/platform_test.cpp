// The Windows seam against the real kernel32: positions, truncation, reads
// and writes on files and pipes, and the environment lookups.
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace {

// Checks the platform functions on real temporary files and anonymous pipes, setting up and
// reading back through direct Win32 calls where a result should not depend on the seam itself.
// AsSeam turns a raw HANDLE into the seam's type, and two small classes own the handles for the
// length of a test. Thread procedures take over the far end of a pipe, or a write that might not
// return, so the test thread can wait with a time limit. On a pipe, the write end has to be closed
// before a reader can see the end of the data.
platform::Handle AsSeam(HANDLE handle) { return reinterpret_cast<platform::Handle>(handle); }

// A temporary file, deleted when closed.
class TemporaryFile {
 public:
  // GetTempFileNameA with 0 picks an unused name and already creates the file, so CREATE_ALWAYS
  // reopens it empty. If opening fails, handle_ holds INVALID_HANDLE_VALUE.
  TemporaryFile() {
    char folder[MAX_PATH];
    char name[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    GetTempFileNameA(folder, "seam", 0, name);
    handle_ = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  }
  ~TemporaryFile() { CloseHandle(handle_); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  HANDLE handle() const { return handle_; }

  // The whole file, read from its start; the position is left at its end.
  std::string Contents() const {
    SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
    std::string bytes;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(handle_, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
    return bytes;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Owns both ends of an anonymous pipe. A test may close either end early, but through CloseEnd,
// which nulls the member so that the destructor does not close the handle a second time.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Pipe() { CreatePipe(&read, &write, nullptr, 0); }
  ~Pipe() {
    CloseEnd(read);
    CloseEnd(write);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  static void CloseEnd(HANDLE& end) {
    if (end != nullptr) CloseHandle(end);
    end = nullptr;
  }
};

// A failed ASSERT leaves only this helper; the calling test goes on.
void WriteRaw(HANDLE handle, const std::string& bytes) {
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  ASSERT_EQ(bytes.size(), written);
}

TEST(Win32Seam, StandardHandlesAreTheProcessOnes) {
  EXPECT_EQ(AsSeam(GetStdHandle(STD_INPUT_HANDLE)), platform::GetStandardHandle(platform::kStandardInput));
  EXPECT_EQ(AsSeam(GetStdHandle(STD_OUTPUT_HANDLE)), platform::GetStandardHandle(platform::kStandardOutput));
}

TEST(Win32Seam, FilePositionRewindAndTruncation) {
  TemporaryFile file;
  ASSERT_NE(INVALID_HANDLE_VALUE, file.handle());
  platform::Handle h = AsSeam(file.handle());
  EXPECT_EQ(0, platform::GetHandlePosition(h));
  platform::WriteHandle(h, "kept|written by a failed page");
  EXPECT_EQ(29, platform::GetHandlePosition(h));

  // Offset 5 is just after the bar. The five bytes of "error" then fill offsets 5 to 9, leaving
  // the position at 10, and the truncation there drops the other 19 of the 29 bytes.
  platform::SetHandlePosition(h, 5);
  EXPECT_EQ(5, platform::GetHandlePosition(h));
  platform::WriteHandle(h, "error");
  platform::TruncateHandle(h);
  EXPECT_EQ(10, platform::GetHandlePosition(h));
  EXPECT_EQ("kept|error", file.Contents());
}

TEST(Win32Seam, PositionsBeyondFourGigabytes) {
  // The offset travels in two 32-bit halves; placing the pointer past the
  // end of an empty file costs no disk space.
  TemporaryFile file;
  platform::Handle h = AsSeam(file.handle());
  // This is 5368709123: 1 in the high half and 1073741827 in the low one. Losing the high half
  // would give the smaller number back.
  const std::int64_t beyond = (std::int64_t{5} << 30) + 3;
  platform::SetHandlePosition(h, beyond);
  EXPECT_EQ(beyond, platform::GetHandlePosition(h));
  // Going back to a small offset shows that the high half is cleared again.
  platform::SetHandlePosition(h, 7);
  EXPECT_EQ(7, platform::GetHandlePosition(h));
}

TEST(Win32Seam, PipeHasNoPositionAndIsNeverCut) {
  Pipe pipe;
  platform::Handle h = AsSeam(pipe.write);
  EXPECT_EQ(-1, platform::GetHandlePosition(h));
  platform::WriteHandle(h, "partial");
  // Neither call may disturb what is already in the pipe, so the later text follows the earlier.
  platform::SetHandlePosition(h, 0);
  platform::TruncateHandle(h);
  platform::WriteHandle(h, "+error");
  // With the write end still open, the loop below would wait for more bytes instead of getting 0.
  Pipe::CloseEnd(pipe.write);

  char buffer[64];
  std::string got;
  std::size_t n;
  while ((n = platform::ReadHandle(AsSeam(pipe.read), buffer, sizeof buffer)) > 0) got.append(buffer, n);
  EXPECT_EQ("partial+error", got);
}

TEST(Win32Seam, ReadsWhatArrivedThenZeroAtTheEnd) {
  Pipe pipe;
  WriteRaw(pipe.write, "abc");
  char buffer[16] = {};
  // Three bytes for a buffer of sixteen: the read returns what is there and does not wait to fill
  // it.
  EXPECT_EQ(3u, platform::ReadHandle(AsSeam(pipe.read), buffer, sizeof buffer));
  EXPECT_EQ("abc", std::string(buffer, 3));
  Pipe::CloseEnd(pipe.write);
  EXPECT_EQ(0u, platform::ReadHandle(AsSeam(pipe.read), buffer, sizeof buffer)) << "broken pipe";

  TemporaryFile file;
  WriteRaw(file.handle(), "xyz");
  SetFilePointer(file.handle(), 1, nullptr, FILE_BEGIN);
  EXPECT_EQ(2u, platform::ReadHandle(AsSeam(file.handle()), buffer, sizeof buffer));
  EXPECT_EQ("yz", std::string(buffer, 2));
  EXPECT_EQ(0u, platform::ReadHandle(AsSeam(file.handle()), buffer, sizeof buffer)) << "end of file";
}

// The context is a pair on the test's stack, the handle to read and the string to fill. The test
// must not look at the string until this thread has ended, which happens once the write end is
// closed.
DWORD WINAPI DrainPipe(void* context) {
  auto* pipe = static_cast<std::pair<HANDLE, std::string>*>(context);
  char buffer[1000];  // small reads: the writer must wait for room again and again
  DWORD n = 0;
  while (ReadFile(pipe->first, buffer, sizeof buffer, &n, nullptr) && n > 0) pipe->second.append(buffer, n);
  return 0;
}

TEST(Win32Seam, WritesEverythingThroughAFullPipe) {
  std::string bytes;
  // Running numbers rather than one repeated character, so that a lost, doubled or misplaced piece
  // changes the text.
  for (int i = 0; bytes.size() < 4 * 1024 * 1024; ++i) bytes += std::to_string(i) + ",";
  Pipe pipe;
  std::pair<HANDLE, std::string> reader{pipe.read, {}};
  // The reader has to run before the write starts, since the pipe cannot hold 4 MB and the writer
  // would wait for room forever.
  HANDLE thread = CreateThread(nullptr, 0, DrainPipe, &reader, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  platform::WriteHandle(AsSeam(pipe.write), bytes);
  Pipe::CloseEnd(pipe.write);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
  CloseHandle(thread);
  // Compared as a truth value so that a failure prints the two sizes, not megabytes of text.
  EXPECT_TRUE(reader.second == bytes) << reader.second.size() << " of " << bytes.size() << " bytes";
}

DWORD WINAPI WriteToPipe(void* pipe_write) {
  platform::WriteHandle(AsSeam(static_cast<HANDLE>(pipe_write)), std::string(100000, 'x'));
  return 0;
}

TEST(Win32Seam, WriteToAPipeWithoutReaderGivesUp) {
  Pipe pipe;
  // Closed before the writer starts, so no write can find a reader.
  Pipe::CloseEnd(pipe.read);
  HANDLE thread = CreateThread(nullptr, 0, WriteToPipe, pipe.write, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 30000)) << "still writing to a pipe nobody reads";
  CloseHandle(thread);
}

TEST(Win32Seam, TheProgramsNameIsItsFileNameWithoutExe) {
  const struct {
    const char* startedAs;
    const char* name;
  } cases[] = {
      {"C:\\inetpub\\cgi-bin\\envpage.exe", "envpage"}, {"envpage.EXE", "envpage"},
      {"c:/srv/fields.exe", "fields"}, {"D:mypage", "mypage"}, {"mypage", "mypage"},
      {"a.exe.txt", "a.exe.txt"}, {".exe", ".exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, platform::GetProgramName(c.startedAs)) << c.startedAs;
  // Without argv[0], the executable file's own name.
  EXPECT_EQ("platform_tests", platform::GetProgramName(nullptr));
  EXPECT_EQ("platform_tests", platform::GetProgramName(""));
}

TEST(Win32Seam, PipesAndFilesAreNoTerminal) {
  Pipe pipe;
  TemporaryFile file;
  EXPECT_FALSE(platform::IsTerminal(AsSeam(pipe.read)));
  EXPECT_FALSE(platform::IsTerminal(AsSeam(pipe.write)));
  EXPECT_FALSE(platform::IsTerminal(AsSeam(file.handle())));
  EXPECT_FALSE(platform::IsTerminal(AsSeam(INVALID_HANDLE_VALUE)));
}

// The null device and no handle at all reach no one; a pipe and a file do.
TEST(Win32Seam, TheNullDeviceAndNoHandleAreDiscarded) {
  Pipe pipe;
  TemporaryFile file;
  HANDLE null = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, null);
  EXPECT_TRUE(platform::IsDiscardedHandle(AsSeam(null)));
  EXPECT_TRUE(platform::IsDiscardedHandle(AsSeam(INVALID_HANDLE_VALUE)));
  EXPECT_TRUE(platform::IsDiscardedHandle(AsSeam(nullptr)));
  EXPECT_FALSE(platform::IsDiscardedHandle(AsSeam(pipe.write)));
  EXPECT_FALSE(platform::IsDiscardedHandle(AsSeam(file.handle())));
  CloseHandle(null);
}

TEST(Win32Seam, VariablesReadAsTheirValueAnUnsetOneAsNothing) {
  const std::string longest(32766, 'v');  // past any first guess at the size
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
  };
  const Case cases[] = {
      {"ENVPAGE_SEAM_SHORT", "a=b&c"},        {"ENVPAGE_SEAM_EMPTY", ""},
      {"ENVPAGE_SEAM_UNSET", nullptr},        {"ENVPAGE_SEAM_LONG", longest.c_str()},
      {"ENVPAGE_SEAM_BYTES", "\x01\xe9\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetEnvironmentVariableA(c.name, c.value) || c.value == nullptr);
    const std::optional<std::string> read = platform::GetVariable(c.name);
    if (c.value == nullptr) EXPECT_EQ(std::nullopt, read);
    else EXPECT_EQ(std::optional<std::string>(c.value), read);
  }
}

TEST(Win32Seam, EnvironmentEntriesInAnyOrderOfAsking) {
  std::vector<std::string> rising;
  for (std::size_t n = 1;; ++n) {
    std::optional<std::string_view> entry = platform::GetEnvironmentEntry(n);
    if (!entry) break;
    // Copied, so the later comparisons do not depend on the view outliving further calls.
    rising.emplace_back(*entry);
  }
  ASSERT_GE(rising.size(), 3u) << "a process under test has a few variables at least";
  // The search starts at the second character because Windows keeps entries such as
  // "=C:=C:\folder", whose name itself begins with an equals sign.
  for (const std::string& entry : rising) EXPECT_NE(std::string::npos, entry.find('=', 1)) << entry;

  const std::size_t last = rising.size();
  // Steps back, repeats, both sides of the end, and 0: an answer must not depend on which entry
  // was asked for before. With ten entries the order is 3, 1, 10, 11, 15, 2, 10, 0, 1, where 11,
  // 15 and 0 must give nothing.
  const std::size_t asks[] = {3, 1, last, last + 1, last + 5, 2, last, 0, 1};
  for (std::size_t n : asks) {
    SCOPED_TRACE("entry " + std::to_string(n));
    std::optional<std::string_view> want;
    if (n >= 1 && n <= last) want = rising[n - 1];
    EXPECT_EQ(want, platform::GetEnvironmentEntry(n));
  }
}

}  // namespace
