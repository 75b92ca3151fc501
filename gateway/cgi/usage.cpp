// What a person who starts the program by hand is told: the usage, the
// version, and that a web server was expected.
#include <string>
#include <string_view>

#include "gateway_config.h"
#include "log_text.h"
#include "platform.h"
#include "process_log.h"
#include "runtime.h"

namespace gateway {

namespace {

// Answers a person who starts the program by hand, in two separate places: before a request is
// run, where the arguments are answered and the returned status ends the process, and after the
// page has gone out, where a note may follow on standard error. Each text is composed whole in a
// string and then written with a single call.
constexpr int kExitAnswered = 0;
// Differs from the 1 that a request ending in the error page returns, so a script can tell a
// mistyped argument from a failed page.
constexpr int kExitBadArgument = 2;

// The usage, in pieces: the FastCGI ones only where the program serves it.
constexpr std::string_view kUsageStart =
    " [--help | --version]\n"
    "\n"
    "Answers each request with a page listing the environment the web server\n"
    "passed to it: see what a server really hands a program. A web server\n"
    "starts it:\n"
    "  CGI      with GATEWAY_INTERFACE or REQUEST_METHOD set, it answers that one\n"
    "           request on standard output; arguments are then ignored\n";
// The FastCGI mode and its settings, as each serving backend is handed its
// listener and told to stop.
constexpr std::string_view kUsageFastcgiOnSockets =
    "  FastCGI  with a listening socket as standard input (spawn-fcgi, lighttpd's\n"
    "           bin-path, mod_fcgid), or one passed by systemd (LISTEN_FDS=1 and\n"
    "           LISTEN_PID), it serves requests until SIGTERM\n";
// Goes in after the sentence on starting by hand, not straight after the FastCGI mode, hence the
// empty line it opens with.
constexpr std::string_view kUsageSettingsOnSockets =
    "\n"
    "Settings, in the environment (FastCGI only):\n"
    "  ENVPAGE_FASTCGI_WORKERS   worker processes on the socket: 1 to 256, or auto\n"
    "  ENVPAGE_FASTCGI_BODY_DIR  where request bodies past 1 MiB are held\n"
    "                            (else TMPDIR, else /var/tmp)\n"
    "  FCGI_WEB_SERVER_ADDRS     on a TCP socket, the server addresses served\n";
constexpr std::string_view kUsageFastcgiOnPipes =
    "  FastCGI  with the server end of a named pipe as standard input (IIS's\n"
    "           FastCGI module, mod_fcgid), it serves requests until the server\n"
    "           signals the event _FCGI_SHUTDOWN_EVENT_ names\n";
constexpr std::string_view kUsageSettingsOnPipes =
    "\n"
    "Settings, in the environment (FastCGI only):\n"
    "  ENVPAGE_FASTCGI_BODY_DIR  where request bodies past 1 MiB are held\n"
    "                            (else TMPDIR, else the user's temporary folder)\n";
constexpr std::string_view kUsageByHand = "Started with neither, it writes the page of its own environment.\n";
// "Them" means the two CGI variables named in kUsageStart, the text directly before this one when
// no FastCGI mode is listed.
constexpr std::string_view kUsageByHandCgiOnly = "Started without them, it writes the page of its own environment.\n";
constexpr std::string_view kUsageEnd =
    "\n"
    "Options:\n"
    "  -h, --help  this text\n"
    "  --version   the version\n"
    "\n"
    "More: man envpage; README.md, docs/servers.md and docs/fastcgi.md in the\n"
    "sources. The page shows the whole environment: keep it on loopback or\n"
    "behind authentication.\n";

// An empty mechanism gives start, by-hand sentence and end; "named_pipe" adds the pipe texts, and
// any other name the socket ones.
std::string ComposeUsage() {
  std::string usage = "Usage: " + programName;
  usage.append(kUsageStart);
  const std::string_view mechanism = kServingMechanism;
  const bool pipes = mechanism == "named_pipe";
  if (!mechanism.empty()) usage.append(pipes ? kUsageFastcgiOnPipes : kUsageFastcgiOnSockets);
  usage.append(mechanism.empty() ? kUsageByHandCgiOnly : kUsageByHand);
  if (!mechanism.empty()) usage.append(pipes ? kUsageSettingsOnPipes : kUsageSettingsOnSockets);
  usage.append(kUsageEnd);
  return usage;
}

// The write's result is dropped, so output that can't be written leaves the exit status as it was.
void WriteStandard(int which, std::string_view text) {
  (void)platform::WriteHandle(platform::GetStandardHandle(which), text);
}

// "envpage 1.0.0"; a page built on the gateway says whose version it is.
std::string ComposeVersion() {
  if (programName == "envpage") return "envpage " + std::string(kVersion) + "\n";
  return programName + " (envpage gateway " + kVersion + ")\n";
}

}  // namespace

// Needs a count of at least 1, since arguments[0] is read after the loop. All arguments are
// checked before any answer is written: "--help --bogus" prints only the error line and returns 2.
int AnswerArguments(int count, char** arguments) {
  for (int i = 0; i < count; ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h" || argument == "--version") continue;
    std::string line = programName + ": no argument \"";
    // Escaped as in the error log, so a line feed inside the argument can't break the message in
    // two.
    AppendForLog(line, argument);
    line.append("\": it takes --help or --version, and a web server gives it none\n");
    WriteStandard(platform::kStandardError, line);
    return kExitBadArgument;
  }
  // The first argument decides: "--version --help" prints the version alone.
  const std::string_view first = arguments[0];
  if (first == "--version") WriteStandard(platform::kStandardOutput, ComposeVersion());
  else WriteStandard(platform::kStandardOutput, ComposeUsage());
  return kExitAnswered;
}

void NoteStartedByHand() {
  // One terminal is enough: with only the output redirected to a file, the note still appears.
  const bool terminal = platform::IsTerminal(platform::GetStandardHandle(platform::kStandardInput)) ||
                        platform::IsTerminal(platform::GetStandardHandle(platform::kStandardOutput));
  if (!terminal) return;
  std::string line = programName + ": expected a web server: ";
  if (platform::GetVariable("ENVPAGE_FASTCGI_WORKERS")) {
    line.append("ENVPAGE_FASTCGI_WORKERS is set, but a FastCGI responder needs a listening socket as "
                "standard input or from systemd;");
  } else {
    // Can say this without looking, because RunCgiProcess calls here only when both variables are
    // unset.
    line.append("no GATEWAY_INTERFACE or REQUEST_METHOD, and no listening socket;");
  }
  line.append(" so it wrote the page of its own environment (" + programName + " --help)\n");
  WriteStandard(platform::kStandardError, line);
}

}  // namespace gateway
