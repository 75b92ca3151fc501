// Main, the one general failure handler, and the error page.
#include <exception>
#include <new>
#include <string>

#include "internal.h"
#include "platform.h"

namespace {

constexpr int kExitRendered = 0;
constexpr int kExitFailed = 1;

// Runs one step of the error page; a failure inside it is dropped so the
// page is written as completely as possible.
template <typename Step>
void RunGuarded(Step step) {
  try {
    step();
  } catch (...) {
  }
}

int ReportFailure(const Failure& failure) {
  request.errorText = ComposeErrorText(failure);
  WriteErrorPage();
  return kExitFailed;
}

std::string GetProcessVariable(const char* name) { return platform::GetVariable(name); }

std::optional<std::string_view> GetProcessEntry(std::size_t n) {
  return platform::GetEnvironmentEntry(n);
}

std::size_t ReadStandardInput(char* buffer, std::size_t count) {
  return platform::ReadHandle(request.stdinHandle, buffer, count);
}

std::size_t WriteStandardOutput(std::string_view bytes) {
  return platform::WriteHandle(request.stdoutHandle, bytes);
}

}  // namespace

const RequestChannel kCgiChannel = {GetProcessVariable, GetProcessEntry, ReadStandardInput,
                                    WriteStandardOutput, true};
const RequestChannel* channel = &kCgiChannel;

void Main() {
  platform::PrepareProcess();
  // Started with a listening socket for standard input, the program serves
  // FastCGI requests on it until it is told to stop; otherwise it answers
  // the one CGI request it was started for.
  platform::Handle input = platform::GetStandardHandle(platform::kStandardInput);
  if (platform::IsListeningSocket(input)) platform::EndProcess(ServeFastcgi(input));
  platform::EndProcess(RunRequest());
}

int RunRequest() {
  try {
    LoadRequest();
    ReadFormData();
    RenderPage();
    SendHeld();
  } catch (const Failure& failure) {
    return ReportFailure(failure);
  } catch (const std::bad_alloc&) {
    return ReportFailure(OutOfMemoryFailure());
  }
  return kExitRendered;
}

std::string ComposeErrorText(const Failure& failure) {
  std::string text = failure.description;
  text.append(" Error Number = ");
  if (failure.number >= 0) text.push_back(' ');
  text.append(std::to_string(failure.number));
  return text;
}

void WriteErrorPage() {
  platform::Handle out = request.stdoutHandle;
  // Held bytes of the failed page are dropped: the error page goes out alone.
  // Where some had gone out already, the rest follows them, so a pipe gets
  // the whole partial page before the error page; a file is cut back to the
  // response's start first, which works also where every write appends.
  RunGuarded([] {
    if (request.sent) SendHeld();
    else request.held.clear();
  });
  // responseStart is -1 where the output has no position (a pipe, a
  // socket, a FastCGI connection).
  if (request.sent && request.responseStart >= 0) {
    RunGuarded([&] { platform::SetHandlePosition(out, request.responseStart); });
    RunGuarded([&] { platform::TruncateHandle(out); });
  }
  // A failure is not a success: the status line says so.
  RunGuarded([] { WriteHeaderAndHead("Status: 500 Internal Server Error", "Internal Error"); });
  RunGuarded([] { WriteLine("<H1>Error in " + EscapeHtml(request.scriptName) + "</H1>"); });
  RunGuarded([] { WriteLine("The following internal error has occurred:"); });
  RunGuarded([] { WriteLine("<PRE>" + request.errorText + "</PRE>"); });
  RunGuarded([] { WriteLine("<I>Please</I> note what you were doing when this problem occurred, "); });
  RunGuarded([] { WriteLine("so we can identify and correct it. Write down the Web page you were "); });
  RunGuarded([] { WriteLine("using, any data you may have entered into a form or search box, "); });
  RunGuarded([] { WriteLine("and anything else that may help us duplicate the problem."); });
  RunGuarded([] { WriteLine("Then contact the administrator of this service: "); });
  RunGuarded([] { WriteLine("<A HREF=\"mailto:" + request.adminAddress + "\">"); });
  RunGuarded([] { WriteLine("<ADDRESS>&lt;" + request.adminAddress + "&gt;</ADDRESS></A>"); });
  RunGuarded([] { WritePageEnd(); });
  RunGuarded([] { SendHeld(); });
  // A file longer than the response keeps nothing after the error page.
  if (channel->outputHasPosition) RunGuarded([&] { platform::TruncateHandle(out); });
}
