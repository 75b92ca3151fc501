// A CGI process, the one general failure handler, and the error page.
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "log_text.h"
#include "platform.h"
#include "process_log.h"
#include "runtime.h"

namespace gateway {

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

// Answers a failure with the error page, then tells the server's error
// log. Never fails: each step that might is guarded.
int ReportFailure(const Failure& failure, std::string_view detail = {}) {
  RunGuarded([&] { request.errorText = ComposeErrorText(failure); });
  WriteErrorPage(failure);
  RunGuarded([&] { channel->writeErrorLog(ComposeLogLine(failure, detail)); });
  return kExitFailed;
}

}  // namespace

void RunCgiProcess(int argc, char** argv) {
  // A CGI program is ended by the server's SIGTERM, as any program is, and
  // ends after its one request, so the memory it frees may stay with it.
  platform::EndOnTermination();
  platform::KeepFreedMemory();
  // Under CGI a query string without '=' arrives as the arguments, so they
  // count only where no server set the CGI variables: a client can never
  // turn the page into the usage.
  const bool byHand = !platform::GetVariable("GATEWAY_INTERFACE") && !platform::GetVariable("REQUEST_METHOD");
  if (byHand && argc > 1) platform::EndProcess(AnswerArguments(argc - 1, argv + 1));
  const int status = RunRequest();
  if (byHand) NoteStartedByHand();
  platform::EndProcess(status);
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
  } catch (const std::exception& exception) {
    // Its text may carry more than the request did: the log gets it, the
    // page does not.
    return ReportFailure(UnhandledExceptionFailure(), exception.what());
  } catch (...) {
    return ReportFailure(UnhandledExceptionFailure());
  }
  return kExitRendered;
}

std::string ComposeLogLine(const Failure& failure, std::string_view detail) {
  std::string line = programName + ": failure " + std::to_string(failure.number) + ": ";
  AppendForLog(line, failure.description);
  if (!detail.empty()) {
    line.append(" (");
    AppendForLog(line, detail);
    line.append(")");
  }
  line.append(" REQUEST_METHOD=");
  AppendForLog(line, request.requestMethod);
  line.append(" SCRIPT_NAME=");
  AppendForLog(line, request.scriptName);
  line.push_back('\n');
  return line;
}

std::string ComposeErrorText(const Failure& failure) {
  std::string text = failure.description;
  text.append(" Error Number = ");
  if (failure.number >= 0) text.push_back(' ');
  text.append(std::to_string(failure.number));
  return text;
}

namespace {

// The error page of a client that prefers JSON: the failure's number and
// description, and whom to tell.
void WriteJsonErrorObject(const Failure& failure) {
  RunGuarded([] { WriteHeaderBlock("Status: 500 Internal Server Error", "application/json", true); });
  RunGuarded([&] {
    const std::string number = std::to_string(failure.number);
    WriteJsonPieces({{"{\"failure\":"}, {number}, {","}, {failure.description, "description"}, {","},
                     {request.adminAddress, "administrator"}, {"}\r\n"}});
  });
}

// The error page every other client gets.
void WriteHtmlErrorPage() {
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
}

}  // namespace

void WriteErrorPage(const Failure& failure) {
  // Held bytes of the failed page are dropped: the error page goes out alone.
  // Where some had gone out already, the rest follows them, so a pipe gets
  // the whole partial page before the error page; a file is cut back to the
  // response's start first, which works also where every write appends.
  RunGuarded([] {
    if (response.sent) SendHeld();
    else response.bytes.clear();
  });
  // The start is -1 where the output has no position (a pipe, a socket, a
  // FastCGI connection).
  if (response.sent && response.start >= 0) RunGuarded([] { channel->cutOutputAt(response.start); });
  bool json = false;
  RunGuarded([&json] { json = PrefersJson(request.httpAccept); });
  if (json) WriteJsonErrorObject(failure);
  else WriteHtmlErrorPage();
  RunGuarded([] { SendHeld(); });
  // A file longer than the response keeps nothing after the error page.
  if (channel->cutOutput != nullptr) RunGuarded([] { channel->cutOutput(); });
}

}  // namespace gateway
