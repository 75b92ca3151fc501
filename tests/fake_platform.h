// An in-memory platform under the gateway: an environment, an input that
// arrives in given pieces, and an output that behaves as a file or a pipe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime.h"

struct FakePlatform {
  std::vector<std::string> environment;  // NAME=value entries, in order

  std::string input;
  std::size_t inputOffset = 0;
  std::size_t largestRead = SIZE_MAX;     // a read hands over at most this much
  std::vector<std::size_t> readRequests;  // the count asked for by each read

  std::string output;
  bool outputSeekable = false;  // a regular file when true, a pipe when false
  std::size_t outputPosition = 0;
  int positionCalls = 0;  // SetHandlePosition and TruncateHandle together
  int writes = 0;         // WriteHandle calls
  std::string errorOutput;  // what went to standard error
  bool inputTerminal = false;   // standard input is a terminal
  bool outputTerminal = false;  // standard output is a terminal
  std::string executableName;   // what the executable is called, where argv[0] does not say
  bool errorDiscarded = false;  // standard error is the null device
  std::vector<std::string> systemLog;  // the lines handed to the system log
  std::size_t logRoom = SIZE_MAX;       // writes standard error or the system log takes before it is full
};

extern FakePlatform fake;

// Thrown by the fake EndProcess, so a test can run Main and look afterwards.
struct ProcessEnded {
  int status;
};

// A fresh request record and platform, ready for one case.
void ResetGateway();

// Runs Main with these arguments (argv[0] first; none at all is allowed)
// to its end and returns the exit status.
int RunMain(std::vector<std::string> arguments = {"envpage"});

// --- A fake network under the FastCGI responder: a listener that hands out
// connections in order, each with input that arrives in given pieces and
// output that is captured.

struct FakeConnection {
  std::vector<std::string> pieces;  // the input; one read hands over at most one piece
  std::string peerAddress;  // as text; "unix" for a unix socket, "" where it cannot be told

  // Pieces that have arrived: the first with the first wait after the
  // accept, one more with each wait after; a read of one not yet there
  // would wait.
  std::size_t arrived = 0;
  std::size_t piece = 0;  // the piece the next read takes from, and where in it
  std::size_t pieceOffset = 0;
  std::size_t bytesRead = 0;
  int readsAtEnd = 0;  // reads answered 0 because every piece was taken
  std::string output;
  std::size_t largestWrite = SIZE_MAX;  // a write takes at most this much
  int writes = 0;
  int closes = 0;

  // Something to read now, or the end (on the fake clock, once it is there).
  bool HasInput(bool timed, std::int64_t now) const {
    std::size_t next = piece;
    if (next < pieces.size() && pieceOffset == pieces[next].size()) ++next;
    if (next >= pieces.size()) return !timed || (endAt >= 0 && now >= endAt);
    return next < arrived;
  }
  int shutdowns = 0;  // ShutdownSending calls
  std::size_t readAtShutdown = 0;  // bytesRead and the output's size at the last one
  std::size_t outputAtShutdown = 0;
  int usesAfterClose = 0;  // reads and writes after the handle was closed

  // On the fake clock (FakeNetwork::timed): piece i arrives at
  // arrivalTimes[i], and writes take nothing before takesOutputFrom.
  std::vector<std::int64_t> arrivalTimes;
  std::int64_t takesOutputFrom = 0;
  std::int64_t endAt = -1;  // the peer ends its sending then; -1: it keeps the connection open
  std::int64_t shutdownAt = -1;  // the clock at ShutdownSending and CloseHandle
  std::int64_t closedAt = -1;
  std::int64_t connectAt = 0;  // timed: the listener hands it out from then on
};

struct FakeWatch {
  std::intptr_t handle;
  bool input;
  bool output;
};

struct FakeNetwork {
  std::vector<FakeConnection> connections;  // accepted in this order
  std::size_t accepted = 0;
  bool terminationNoted = false;      // NoteTerminationRequests was called
  bool terminationRequested = false;  // as if SIGTERM had arrived
  bool terminationDelivered = false;  // a WaitForEvents has returned for it
  // The WaitForEvents call (counted from 0) during which SIGTERM arrives.
  std::size_t terminateAtWait = SIZE_MAX;
  std::size_t waits = 0;
  std::vector<FakeWatch> watched;  // in the order first watched
  int shortOfResourcesFor = 0;     // accepts that find no descriptor free
  // What AcceptConnection reports once every connection has been taken.
  std::string listenerFailure = "the fake listener has no more connections";

  // The fake clock, in milliseconds. Untimed, it stands still and each wait
  // brings one more piece on every connection. Timed, a wait with nothing
  // ready moves the clock on to the next arrival, output taken, SIGTERM or
  // the wait's own limit, whichever comes first; with none of them the
  // process would wait for ever, which waitedForever records before it
  // brings SIGTERM, so a test always ends.
  bool timed = false;
  std::int64_t now = 0;
  std::int64_t terminateAt = -1;  // timed: the clock at which SIGTERM arrives
  bool waitedForever = false;
  std::vector<int> waitLimits;  // the limit of each WaitForEvents
  std::vector<std::int64_t> acceptTimes;  // the clock at each accept tried

  std::int64_t handleLimit = -1;  // what RaiseHandleLimit says
  // Unlinked files, by handle from kFirstFakeFile on.
  std::vector<std::string> files;
  std::vector<std::size_t> filePositions;
  std::vector<bool> filesClosed;
  bool filesFail = false;  // OpenUnlinkedFile finds no room
  int fileOpens = 0;       // OpenUnlinkedFile calls
  bool resetsOnUnreadClose = true;  // TCP's close, not a unix socket's
  std::string fileDirectory;  // where the last one was asked for
};

extern FakeNetwork network;

constexpr std::intptr_t kFakeListener = 300;
constexpr std::intptr_t kFakeHandleSet = 400;
constexpr std::intptr_t kFirstFakeConnection = 1000;
constexpr std::intptr_t kFirstFakeFile = 50000;

// A fresh network with no connections.
void ResetNetwork();

// The connection behind a handle the fake listener handed out; nullptr for
// any other handle.
FakeConnection* FindFakeConnection(std::intptr_t handle);

// ReadHandle and WriteHandle on a fake connection.
std::size_t ReadFakeConnection(FakeConnection& connection, char* buffer, std::size_t count);
void WriteFakeConnection(FakeConnection& connection, std::string_view bytes);
