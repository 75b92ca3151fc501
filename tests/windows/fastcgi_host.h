// A FastCGI host over a named pipe, doing what the Windows web servers do
// to a responder they start themselves:
//   kFcgid  the pipe \\.\pipe\fcgidpipe-PID.N (duplex, byte mode, blocking,
//           any number of instances, 8 KiB buffers, inheritable) as the
//           child's standard input, no standard output or error, the number
//           of an inheritable event in _FCGI_SHUTDOWN_EVENT_; a connection
//           opened by name for each request, no FCGI_KEEP_CONN, records
//           without padding.
//   kIis    the pipe \\.\pipe\IISFCGI-<guid>, named in _FCGI_X_PIPE_ as
//           well (made as mod_fcgid's: IIS's own instance count and buffer
//           sizes are not known), the same event; one kept connection
//           (FCGI_KEEP_CONN), one request at a time, records padded to 8.
// Every wait is bounded; a connection is opened for overlapped I/O, as the
// servers open theirs, so a responder that stops answering fails the test
// instead of hanging it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

enum class ServerKind { kFcgid, kIis };

const char* Name(ServerKind kind);

using Params = std::vector<std::pair<std::string, std::string>>;

// "NAME=value" entries as pairs, split at the first '='.
Params AsParams(const std::vector<std::string>& environment);

struct Responder {
  ServerKind kind = ServerKind::kFcgid;
  std::string pipeName;
  HANDLE process = nullptr;
  HANDLE shutdownEvent = nullptr;
  DWORD processId = 0;
};

// Starts the responder the way the server of that kind does: envpage.exe,
// where ProgramPath finds it, as the CGI reference does.
Responder StartResponder(ServerKind kind);

// Signals the shutdown event and waits up to graceMs for the process to
// end; ends it otherwise. Returns whether it ended by itself, and its exit
// code in *exitCode.
bool StopResponder(Responder& responder, DWORD graceMs, DWORD* exitCode);

// Opens a connection by name, waiting while every instance is busy, up to
// timeoutMs in all; INVALID_HANDLE_VALUE on failure.
HANDLE Connect(const Responder& responder, DWORD timeoutMs);

// Writes all the bytes, each write bounded by timeoutMs.
bool SendAll(HANDLE connection, const std::string& bytes, DWORD timeoutMs);

// The records of one request, as the kind of server writes them: params
// and body as streams of records of at most 65,535 bytes, each ended by an
// empty one.
std::string RequestBytes(ServerKind kind, int id, bool keepConnection, const Params& params, const std::string& body);
std::string BeginAndParams(ServerKind kind, int id, bool keepConnection, const Params& params);
std::string StdinBytes(ServerKind kind, int id, const std::string& body);  // with the empty STDIN record

struct FastCgiAnswer {
  std::string out;              // FCGI_STDOUT content, joined
  std::string err;              // FCGI_STDERR content, joined
  bool ended = false;           // FCGI_END_REQUEST came
  std::uint32_t appStatus = 0;
  int protocolStatus = -1;
  bool closedAfter = false;     // the responder closed the connection once it had ended (only looked for when asked)
  bool otherIds = false;        // a record for another request id came
  std::string fault;            // empty, or what went wrong reading
};

// Reads records until END_REQUEST for id; then, with lookForClose, waits
// up to closeWaitMs for the connection to be closed.
FastCgiAnswer ReadAnswer(HANDLE connection, int id, DWORD timeoutMs, bool lookForClose = false,
                         DWORD closeWaitMs = 0);

// Reads the answers to requests 1 to count, whatever the order of their
// records, until each has ended, the whole read bounded by timeoutMs;
// answers[id - 1] is request id's. *fault names what went wrong (a record
// for no such request, or one after its END_REQUEST, among it); *bytes
// counts every byte of the records read, also when it failed.
std::vector<FastCgiAnswer> ReadAnswers(HANDLE connection, int count, DWORD timeoutMs, std::string* fault,
                                       std::size_t* bytes);

// Reads up to n bytes (fewer if the connection ends), bounded by timeoutMs.
std::string ReadSome(HANDLE connection, std::size_t n, DWORD timeoutMs);

// FCGI_GET_VALUES for the names; the pairs of the GET_VALUES_RESULT, or a
// fault in *fault.
Params AskValues(ServerKind kind, HANDLE connection, const std::vector<std::string>& names, DWORD timeoutMs,
                 std::string* fault);
