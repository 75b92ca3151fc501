// envpage.exe started the way a Windows web server starts it: CreateProcess
// with an explicit environment block, standard input and output on an
// anonymous pipe, a named pipe in no-wait or message mode, or a file from
// CreateFile (read and write, or append only).
#pragma once

#include <string>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

enum class Channel {
  kPipe,            // an anonymous pipe
  kFile,            // a file opened for reading and writing; for output, positioned after fileBefore
  kAppendOnlyFile,  // output only: a file holding fileBefore, opened with FILE_APPEND_DATA alone
  kNoWaitPipe,      // a named byte pipe whose child end is in PIPE_NOWAIT mode
  kMessagePipe,     // input only: a named pipe in message mode, the input sent as one message
};

const char* Name(Channel channel);

struct Child {
  std::vector<std::string> environment;
  std::string input{};
  Channel inputChannel = Channel::kPipe;
  Channel output = Channel::kPipe;
  std::string fileBefore{};      // bytes already in the output file
  bool closeReader = false;      // nobody reads the output pipe
  std::size_t feedPiece = 0;     // input handed over this many bytes at a time; 0: at once
  DWORD feedPauseMs = 0;         // between input pieces
  DWORD drainPiece = 65536;      // the most one read of the output takes
  DWORD drainPauseMs = 0;        // between reads of the output
  DWORD timeoutMs = 120000;      // the child is ended after this and the test fails
  const char* program = "envpage.exe";
  std::string arguments{};       // after the program's quoted path and a blank in the command line
};

struct Result {
  std::string output;
  DWORD exitCode = 0xffffffff;
  bool timedOut = false;
};

// Runs the child to its end. The programs are found beside this test
// program; ENVPAGE_PATH, when set, names another envpage.exe to run.
Result RunProgram(const Child& child);

// Where a program the tests start is: beside this test program, where the
// build puts them; envpage.exe where ENVPAGE_PATH names it, if it does.
std::string ProgramPath(const char* name);

// What a child started with this environment block really receives, in
// order: Windows passes the block as it is, wine appends variables of its
// own after it.
std::vector<std::string> ReceivedEnvironment(const std::vector<std::string>& given);

// Byte-for-byte comparison that shows only the surroundings of the first
// difference: the long listings run to megabytes.
::testing::AssertionResult SameBytes(const std::string& want, const std::string& got);
