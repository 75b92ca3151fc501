// The host's pipe, process and record handling; what each kind of server
// does is said in fastcgi_host.h.
#include "fastcgi_host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "fastcgi_wire.h"
#include "reference_fastcgi.h"
#include "run_program.h"

namespace {

SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

// A name of the form IIS gives its pipes; unique enough for one machine.
std::string GuidLike() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  static std::atomic<unsigned> count{0};
  const unsigned long long a = static_cast<unsigned long long>(now.QuadPart);
  char text[64];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%04x-%012llx", GetCurrentProcessId(), count++ & 0xffff,
                static_cast<unsigned>(a >> 48) & 0xffff, static_cast<unsigned>(a >> 32) & 0xffff,
                a & 0xffffffffffffULL);
  return text;
}

std::string PipeName(ServerKind kind) {
  static std::atomic<unsigned> counter{0};
  if (kind == ServerKind::kFcgid) {
    return "\\\\.\\pipe\\fcgidpipe-" + std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter++);
  }
  return "\\\\.\\pipe\\IISFCGI-" + GuidLike();
}

// Records of one stream; mod_fcgid writes them unpadded, IIS padded.
std::string Stream(ServerKind kind, int type, int id, const std::string& content) {
  const int padding = kind == ServerKind::kFcgid ? 0 : -1;
  std::string out;
  for (std::size_t at = 0; at < content.size(); at += 65535) {
    out += fastcgi_wire::Rec(type, id, std::string_view(content).substr(at, 65535), padding);
  }
  return out + fastcgi_wire::Rec(type, id, "", padding);
}

// One overlapped transfer, waited for up to timeoutMs; cancelled after.
bool Transfer(HANDLE connection, bool write, char* data, DWORD size, DWORD timeoutMs, DWORD* done,
              std::string* fault) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  BOOL ok = write ? WriteFile(connection, data, size, nullptr, &overlapped)
                  : ReadFile(connection, data, size, nullptr, &overlapped);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (!ok && error == ERROR_IO_PENDING) {
    if (WaitForSingleObject(overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0) {
      CancelIo(connection);
      GetOverlappedResult(connection, &overlapped, done, TRUE);
      CloseHandle(overlapped.hEvent);
      *fault = std::string(write ? "write" : "read") + " timed out after " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    error = ERROR_SUCCESS;
  }
  if (error == ERROR_SUCCESS && !GetOverlappedResult(connection, &overlapped, done, FALSE)) error = GetLastError();
  CloseHandle(overlapped.hEvent);
  if (error != ERROR_SUCCESS) {
    *done = 0;
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA) {
      *fault = "closed";
    } else {
      *fault = std::string(write ? "WriteFile" : "ReadFile") + " error " + std::to_string(error);
    }
    return false;
  }
  return true;
}

// Exactly n bytes, or a fault ("closed" when the connection ended first).
bool ReadExactly(HANDLE connection, std::string& into, std::size_t n, DWORD timeoutMs, std::string* fault) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  const std::size_t start = into.size();
  into.resize(start + n);
  std::size_t got = 0;
  while (got < n) {
    const ULONGLONG now = GetTickCount64();
    DWORD done = 0;
    if (now >= deadline) {
      *fault = "read timed out after " + std::to_string(timeoutMs) + " ms";
    } else if (Transfer(connection, false, into.data() + start + got, static_cast<DWORD>(n - got),
                        static_cast<DWORD>(deadline - now), &done, fault)) {
      got += done;  // a read of nothing (an empty write at the other end) gives nothing yet
      continue;
    }
    into.resize(start + got);
    return false;
  }
  return true;
}

struct Record {
  int type = 0;
  int id = 0;
  std::string content;
  std::size_t size = 0;  // on the wire: header, content and padding
};

bool ReadRecord(HANDLE connection, DWORD timeoutMs, Record* record, std::string* fault) {
  std::string header;
  if (!ReadExactly(connection, header, 8, timeoutMs, fault)) return false;
  const ReferenceRecord fields = ReferenceHeader(header);
  if (fields.version != 1) {
    *fault = "a record of version " + std::to_string(fields.version);
    return false;
  }
  const std::size_t length = static_cast<unsigned char>(header[4]) * 256u + static_cast<unsigned char>(header[5]);
  const std::size_t padding = static_cast<unsigned char>(header[6]);
  std::string body;
  if (!ReadExactly(connection, body, length + padding, timeoutMs, fault)) {
    if (*fault == "closed") *fault = "closed inside a record";
    return false;
  }
  record->type = static_cast<int>(fields.type);
  record->id = static_cast<int>(fields.requestId);
  record->content = body.substr(0, length);
  record->size = 8 + length + padding;
  return true;
}

// Adds an answer's record to it; false, with *fault, for one that has no
// place in an answer.
bool AddToAnswer(FastCgiAnswer& answer, const Record& record, std::string* fault) {
  switch (record.type) {
    case fastcgi_wire::kStdout: answer.out += record.content; return true;
    case fastcgi_wire::kStderr: answer.err += record.content; return true;
    case fastcgi_wire::kEnd:
      if (record.content.size() < 8) {
        *fault = "END_REQUEST of " + std::to_string(record.content.size()) + " bytes";
        return false;
      }
      answer.ended = true;
      answer.appStatus = static_cast<std::uint32_t>(static_cast<unsigned char>(record.content[0])) << 24 |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(record.content[1])) << 16 |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(record.content[2])) << 8 |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(record.content[3]));
      answer.protocolStatus = static_cast<unsigned char>(record.content[4]);
      return true;
    default:
      *fault = "a record of type " + std::to_string(record.type) + " inside the answer";
      return false;
  }
}

}  // namespace

const char* Name(ServerKind kind) { return kind == ServerKind::kFcgid ? "fcgid" : "iis"; }

Params AsParams(const std::vector<std::string>& environment) {
  Params params;
  for (const std::string& entry : environment) {
    const std::size_t equals = entry.find('=', entry.empty() ? 0 : 1);  // a leading '=' belongs to the name
    if (equals == std::string::npos) {
      params.emplace_back(entry, "");
    } else {
      params.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
  }
  return params;
}

Responder StartResponder(ServerKind kind) {
  Responder responder;
  responder.kind = kind;
  responder.pipeName = PipeName(kind);
  HANDLE listening = CreateNamedPipeA(responder.pipeName.c_str(), PIPE_ACCESS_DUPLEX,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                      8192, 8192, 0, &inheritable);
  if (listening == INVALID_HANDLE_VALUE) return responder;
  responder.shutdownEvent = CreateEventA(&inheritable, TRUE, FALSE, nullptr);

  // The block holds what the server adds; wine appends its own after it.
  std::string block;
  auto add = [&block](const std::string& entry) {
    block += entry;
    block.push_back('\0');
  };
  add("_FCGI_SHUTDOWN_EVENT_=" + std::to_string(reinterpret_cast<std::uintptr_t>(responder.shutdownEvent)));
  if (kind == ServerKind::kIis) add("_FCGI_X_PIPE_=" + responder.pipeName);
  block.push_back('\0');

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = listening;
  startup.hStdOutput = INVALID_HANDLE_VALUE;
  startup.hStdError = INVALID_HANDLE_VALUE;
  const std::string program = ProgramPath("envpage.exe");
  std::string command_line = "\"" + program + "\"";
  PROCESS_INFORMATION process{};
  if (CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, block.data(),
                     nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    responder.process = process.hProcess;
    responder.processId = process.dwProcessId;
  }
  // As mod_fcgid does: the child holds the only server handle.
  CloseHandle(listening);
  return responder;
}

bool StopResponder(Responder& responder, DWORD graceMs, DWORD* exitCode) {
  *exitCode = 0xffffffff;
  if (responder.process == nullptr) return false;
  if (responder.shutdownEvent != nullptr) SetEvent(responder.shutdownEvent);
  bool byItself = WaitForSingleObject(responder.process, graceMs) == WAIT_OBJECT_0;
  if (!byItself) {
    TerminateProcess(responder.process, 0xdead);
    WaitForSingleObject(responder.process, INFINITE);
  }
  GetExitCodeProcess(responder.process, exitCode);
  CloseHandle(responder.process);
  responder.process = nullptr;
  if (responder.shutdownEvent != nullptr) CloseHandle(responder.shutdownEvent);
  responder.shutdownEvent = nullptr;
  return byItself;
}

HANDLE Connect(const Responder& responder, DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    HANDLE connection = CreateFileA(responder.pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (connection != INVALID_HANDLE_VALUE) return connection;
    const DWORD error = GetLastError();
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return INVALID_HANDLE_VALUE;
    // Busy: every instance is taken; not found: no instance is listening
    // between two connections.
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeA(responder.pipeName.c_str(), static_cast<DWORD>(deadline - now));
    } else if (error == ERROR_FILE_NOT_FOUND) {
      if (responder.process != nullptr && WaitForSingleObject(responder.process, 0) == WAIT_OBJECT_0) {
        return INVALID_HANDLE_VALUE;
      }
      Sleep(1);
    } else {
      return INVALID_HANDLE_VALUE;
    }
  }
}

bool SendAll(HANDLE connection, const std::string& bytes, DWORD timeoutMs) {
  std::size_t sent = 0;
  std::string fault;
  std::string copy = bytes;
  while (sent < bytes.size()) {
    DWORD done = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
    if (!Transfer(connection, true, copy.data() + sent, piece, timeoutMs, &done, &fault)) return false;
    sent += done;
  }
  return true;
}

std::string BeginAndParams(ServerKind kind, int id, bool keepConnection, const Params& params) {
  std::string stream;
  for (const auto& [name, value] : params) stream += fastcgi_wire::Pair(name, value);
  return fastcgi_wire::Begin(id, keepConnection ? fastcgi_wire::kKeep : 0) +
         Stream(kind, fastcgi_wire::kParams, id, stream);
}

std::string StdinBytes(ServerKind kind, int id, const std::string& body) {
  return Stream(kind, fastcgi_wire::kStdin, id, body);
}

std::string RequestBytes(ServerKind kind, int id, bool keepConnection, const Params& params, const std::string& body) {
  return BeginAndParams(kind, id, keepConnection, params) + StdinBytes(kind, id, body);
}

FastCgiAnswer ReadAnswer(HANDLE connection, int id, DWORD timeoutMs, bool lookForClose, DWORD closeWaitMs) {
  FastCgiAnswer answer;
  Record record;
  while (!answer.ended) {
    if (!ReadRecord(connection, timeoutMs, &record, &answer.fault)) return answer;
    if (record.id != id && record.type != fastcgi_wire::kValuesResult && record.type != fastcgi_wire::kUnknown) {
      answer.otherIds = true;
      continue;
    }
    if (!AddToAnswer(answer, record, &answer.fault)) return answer;
  }
  if (lookForClose) {
    std::string after;
    std::string fault;
    if (!ReadExactly(connection, after, 1, closeWaitMs, &fault) && fault == "closed") answer.closedAfter = true;
  }
  return answer;
}

std::vector<FastCgiAnswer> ReadAnswers(HANDLE connection, int count, DWORD timeoutMs, std::string* fault,
                                       std::size_t* bytes) {
  std::vector<FastCgiAnswer> answers(static_cast<std::size_t>(count));
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  *bytes = 0;
  int ended = 0;
  Record record;
  while (ended < count) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
      *fault = std::to_string(ended) + " of " + std::to_string(count) + " answers ended within " +
               std::to_string(timeoutMs) + " ms";
      return answers;
    }
    if (!ReadRecord(connection, static_cast<DWORD>(deadline - now), &record, fault)) {
      *fault += " after " + std::to_string(ended) + " of " + std::to_string(count) + " answers";
      return answers;
    }
    *bytes += record.size;
    if (record.id < 1 || record.id > count || answers[static_cast<std::size_t>(record.id - 1)].ended) {
      *fault = "a record of type " + std::to_string(record.type) + " for request " + std::to_string(record.id) +
               ", which was not open";
      return answers;
    }
    FastCgiAnswer& answer = answers[static_cast<std::size_t>(record.id - 1)];
    if (!AddToAnswer(answer, record, fault)) return answers;
    if (answer.ended) ++ended;
  }
  return answers;
}

std::string ReadSome(HANDLE connection, std::size_t n, DWORD timeoutMs) {
  std::string bytes;
  std::string fault;
  ReadExactly(connection, bytes, n, timeoutMs, &fault);
  return bytes;
}

Params AskValues(ServerKind kind, HANDLE connection, const std::vector<std::string>& names, DWORD timeoutMs,
                 std::string* fault) {
  std::string content;
  for (const std::string& name : names) content += fastcgi_wire::Pair(name, "");
  const int padding = kind == ServerKind::kFcgid ? 0 : -1;
  if (!SendAll(connection, fastcgi_wire::Rec(fastcgi_wire::kGetValues, 0, content, padding), timeoutMs)) {
    *fault = "sending GET_VALUES failed";
    return {};
  }
  Record record;
  if (!ReadRecord(connection, timeoutMs, &record, fault)) return {};
  if (record.type != fastcgi_wire::kValuesResult || record.id != 0) {
    *fault = "a record of type " + std::to_string(record.type) + " for id " + std::to_string(record.id);
    return {};
  }
  const auto pairs = ReferencePairs(record.content);
  if (!pairs) {
    *fault = "GET_VALUES_RESULT holds no whole pairs";
    return {};
  }
  Params result;
  for (const ReferencePair& pair : *pairs) result.emplace_back(pair.name, pair.value);
  return result;
}
