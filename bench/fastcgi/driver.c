/* driver: a FastCGI client for bench/fastcgi/run that drives a responder
 * directly, with no web server in between, over kept connections: each
 * connection sends a GET request as a web server would (BEGIN_REQUEST with
 * KEEP_CONN, the params, the empty FCGI_STDIN), reads the answer up to its
 * END_REQUEST, and sends the next.
 *
 *   driver -s SOCKET -p PARAMS [-e PAGE] [-c CONNECTIONS] [-t THREADS]
 *          [-d SECONDS] [-T TIMEOUT] [-n REQUESTS] [-H HOLD]
 *
 *   -s  a Unix socket's path, or ADDRESS:PORT (IPv4) for TCP
 *   -p  the params, NAME=VALUE one a line, sent in that order
 *   -e  the bytes every answer's FCGI_STDOUT must be; any other answer is
 *       an error
 *   -c  connections (64), shared by -t threads (1)
 *   -d  seconds of load (10); answers still in flight then are not counted
 *   -T  a request (or a connect) not done within TIMEOUT seconds (5) is an
 *       error; its connection is closed and opened again
 *   -n  each connection asks this many requests, then stays open and idle
 *       (0: as many as the seconds allow); the run ends when all have
 *   -H  after the figures, holds every connection open this many seconds,
 *       or until SIGTERM
 *
 * Prints, as bench/fastcgi/report.lua does for wrk:
 *   figures REQUESTS SECONDS P50_US P99_US ERRORS
 *   detail open=N p999_us=N max_us=N connect=N closed=N timeout=N answer=N page=N reopened=N
 * REQUESTS counts every END_REQUEST read; ERRORS adds up connects that
 * failed, connections closed under a request, time-outs, answers that were
 * not a complete request with app status 0 and no FCGI_STDERR, and pages
 * that were not the expected bytes. reopened counts idle kept connections
 * the responder closed, which are opened again and are no error. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "records.h"

enum { kRequestId = 1, kFineBuckets = 100000, kCoarseBuckets = 100000 };

static void Fail(const char *what) {
  perror(what);
  exit(2);
}

static void *Allocate(void *bytes, size_t size) {
  bytes = realloc(bytes, size);
  if (!bytes) Fail("driver: out of memory");
  return bytes;
}

static int64_t NowNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* --- what every connection shares --- */

static struct sockaddr_storage address;
static socklen_t address_size;
static unsigned char *request;  /* the whole request, records of id 1 */
static size_t request_size;
static unsigned char *page;     /* the expected FCGI_STDOUT, or NULL */
static size_t page_size;
static int64_t deadline_ns;
static int64_t timeout_ns = 5000000000;
static unsigned requests_each;  /* 0: no limit */

static void SetAddress(const char *where) {
  const char *colon = strrchr(where, ':');
  if (where[0] != '/' && colon) {
    struct sockaddr_in *in = (struct sockaddr_in *)&address;
    char host[64];
    snprintf(host, sizeof host, "%.*s", (int)(colon - where), where);
    in->sin_family = AF_INET;
    in->sin_port = htons((uint16_t)atoi(colon + 1));
    if (inet_pton(AF_INET, host, &in->sin_addr) != 1) {
      fprintf(stderr, "driver: %s is no IPv4 address\n", host);
      exit(2);
    }
    address_size = sizeof *in;
    return;
  }
  struct sockaddr_un *un = (struct sockaddr_un *)&address;
  if (strlen(where) >= sizeof un->sun_path) {
    fprintf(stderr, "driver: %s: the path is too long for a socket\n", where);
    exit(2);
  }
  un->sun_family = AF_UNIX;
  strcpy(un->sun_path, where);
  address_size = sizeof *un;
}

static unsigned char *ReadWholeFile(const char *path, size_t *size) {
  FILE *file = fopen(path, "rb");
  if (!file) Fail(path);
  unsigned char *bytes = NULL;
  size_t used = 0, room = 0, got;
  do {
    if (used == room) bytes = Allocate(bytes, room = room ? 2 * room : 65536);
    got = fread(bytes + used, 1, room - used, file);
    used += got;
  } while (got > 0);
  fclose(file);
  *size = used;
  return bytes;
}

/* Appends one record of the given content, padded to a multiple of 8 as
 * servers do. */
static void AppendRecord(unsigned type, const unsigned char *content, size_t size) {
  size_t padding = (8 - size % 8) % 8;
  request = Allocate(request, request_size + kHeaderSize + size + padding);
  EncodeHeader(request + request_size, type, kRequestId, size, padding);
  if (size) memcpy(request + request_size + kHeaderSize, content, size);
  memset(request + request_size + kHeaderSize + size, 0, padding);
  request_size += kHeaderSize + size + padding;
}

/* The request, built once: every connection sends the same bytes. */
static void BuildRequest(const char *params_path) {
  size_t text_size;
  char *text = (char *)ReadWholeFile(params_path, &text_size);
  unsigned char begin[8] = {0, kResponder, kKeepConnection, 0, 0, 0, 0, 0};
  AppendRecord(kBeginRequest, begin, sizeof begin);
  unsigned char *pairs = Allocate(NULL, 2 * text_size + 64);
  size_t pairs_size = 0, params = 0;
  for (char *line = text; line < text + text_size;) {
    char *end = memchr(line, '\n', (size_t)(text + text_size - line));
    if (!end) end = text + text_size;
    char *equals = memchr(line, '=', (size_t)(end - line));
    if (equals) {
      pairs_size += EncodePair(pairs + pairs_size, line, (size_t)(equals - line), equals + 1,
                               (size_t)(end - equals - 1));
      params++;
    }
    line = end + 1;
  }
  if (params == 0) {
    fprintf(stderr, "driver: %s holds no NAME=VALUE line\n", params_path);
    exit(2);
  }
  for (size_t at = 0; at < pairs_size; at += kLargestContent) {
    size_t size = pairs_size - at < kLargestContent ? pairs_size - at : kLargestContent;
    AppendRecord(kParams, pairs + at, size);
  }
  AppendRecord(kParams, NULL, 0);
  AppendRecord(kStdin, NULL, 0);
  free(pairs);
  free(text);
}

/* --- one connection --- */

enum State { kClosed, kConnecting, kBusy, kIdle };

struct Connection {
  int fd;
  enum State state;
  int wants_output;       /* EPOLLOUT asked for */
  int64_t since_ns;       /* the request's start, or the connect's */
  int64_t first_try_ns;   /* when closed: the first connect tried since, or 0 */
  int64_t reopen_ns;      /* when closed: when to connect again */
  size_t sent;            /* bytes of the request sent */
  unsigned char *input;
  size_t input_used, input_room;
  size_t page_at;         /* FCGI_STDOUT bytes of this answer so far */
  int page_differs, saw_stderr;
  unsigned answered;      /* requests this connection completed */
  int given_up;           /* with -n: timed out, left open and idle */
};

struct Counts {
  uint64_t requests, connect, closed, timeout, answer, page, reopened;
};

struct Thread {
  pthread_t id;
  int epoll;
  struct Connection *connections;
  size_t count;
  struct Counts counts;
  uint32_t *fine;    /* latencies below 100 ms, per microsecond */
  uint32_t *coarse;  /* the rest, per millisecond */
  uint64_t largest_us;
};

static void Watch(struct Thread *thread, struct Connection *connection, int output) {
  struct epoll_event event = {.events = EPOLLIN | (output ? EPOLLOUT : 0), .data.ptr = connection};
  if (epoll_ctl(thread->epoll, EPOLL_CTL_MOD, connection->fd, &event) < 0) Fail("driver: epoll_ctl");
  connection->wants_output = output;
}

static void Close(struct Connection *connection, int64_t reopen_after_ns) {
  close(connection->fd);  /* leaves the epoll set too */
  connection->fd = -1;
  connection->state = kClosed;
  connection->input_used = 0;
  connection->first_try_ns = 0;
  connection->reopen_ns = NowNs() + reopen_after_ns;
}

static int LoadGoesOn(const struct Connection *connection, int64_t now) {
  return now < deadline_ns && !connection->given_up &&
         (requests_each == 0 || connection->answered < requests_each);
}

static void SendRest(struct Thread *thread, struct Connection *connection) {
  while (connection->sent < request_size) {
    ssize_t n = send(connection->fd, request + connection->sent, request_size - connection->sent, MSG_NOSIGNAL);
    if (n > 0) {
      connection->sent += (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!connection->wants_output) Watch(thread, connection, 1);
      return;
    } else {
      thread->counts.closed++;
      Close(connection, 0);
      return;
    }
  }
  if (connection->wants_output) Watch(thread, connection, 0);
}

static void StartRequest(struct Thread *thread, struct Connection *connection) {
  connection->state = kBusy;
  connection->since_ns = NowNs();
  connection->sent = 0;
  connection->page_at = 0;
  connection->page_differs = 0;
  connection->saw_stderr = 0;
  SendRest(thread, connection);
}

static void Open(struct Thread *thread, struct Connection *connection) {
  int64_t now = NowNs();
  if (connection->first_try_ns == 0) connection->first_try_ns = now;
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("driver: socket");
  int connected = connect(fd, (struct sockaddr *)&address, address_size) == 0;
  if (!connected && errno != EINPROGRESS) {
    int error = errno;
    close(fd);
    /* A Unix socket's backlog is full: try again soon, and count it only
     * when it lasts past the time-out. */
    if (error == EAGAIN && now - connection->first_try_ns < timeout_ns) {
      connection->reopen_ns = now + 5000000;
      return;
    }
    thread->counts.connect++;
    connection->first_try_ns = 0;
    connection->reopen_ns = now + 100000000;
    return;
  }
  connection->fd = fd;
  connection->first_try_ns = 0;
  struct epoll_event event = {.events = EPOLLIN | (connected ? 0 : EPOLLOUT), .data.ptr = connection};
  if (epoll_ctl(thread->epoll, EPOLL_CTL_ADD, fd, &event) < 0) Fail("driver: epoll_ctl");
  connection->wants_output = !connected;
  if (connected) {
    StartRequest(thread, connection);
  } else {
    connection->state = kConnecting;
    connection->since_ns = now;
  }
}

static void RecordLatency(struct Thread *thread, int64_t ns) {
  uint64_t us = (uint64_t)(ns / 1000);
  if (us > thread->largest_us) thread->largest_us = us;
  if (us < kFineBuckets) {
    thread->fine[us]++;
  } else {
    uint64_t ms = us / 1000;
    thread->coarse[ms < kCoarseBuckets ? ms : kCoarseBuckets - 1]++;
  }
}

/* Handles the answer's records that are in; false when the connection was
 * closed on the way. */
static int HandleRecords(struct Thread *thread, struct Connection *connection) {
  size_t at = 0;
  while (connection->input_used - at >= kHeaderSize) {
    struct RecordHeader header = DecodeHeader(connection->input + at);
    if (connection->input_used - at < RecordSize(header)) break;
    const unsigned char *content = connection->input + at + kHeaderSize;
    at += RecordSize(header);
    if (connection->state != kBusy || connection->input[at - RecordSize(header)] != 1 ||
        header.request_id != kRequestId) {
      thread->counts.answer++;  /* bytes nobody asked for */
      Close(connection, 0);
      return 0;
    }
    if (header.type == kStdout) {
      if (page && (connection->page_at + header.content_size > page_size ||
                   memcmp(page + connection->page_at, content, header.content_size) != 0))
        connection->page_differs = 1;
      connection->page_at += header.content_size;
    } else if (header.type == kStderr) {
      if (header.content_size) connection->saw_stderr = 1;
    } else if (header.type == kEndRequest && header.content_size == 8) {
      uint32_t app_status = (uint32_t)content[0] << 24 | content[1] << 16 | content[2] << 8 | content[3];
      int64_t now = NowNs();
      RecordLatency(thread, now - connection->since_ns);
      thread->counts.requests++;
      connection->answered++;
      if (page && (connection->page_differs || connection->page_at != page_size))
        thread->counts.page++;
      else if (app_status != 0 || content[4] != kRequestComplete || connection->saw_stderr)
        thread->counts.answer++;
      connection->state = kIdle;
      if (LoadGoesOn(connection, now)) StartRequest(thread, connection);
      if (connection->state == kClosed) return 0;
    } else {
      thread->counts.answer++;
      Close(connection, 0);
      return 0;
    }
  }
  memmove(connection->input, connection->input + at, connection->input_used - at);
  connection->input_used -= at;
  return 1;
}

static void ReadAnswer(struct Thread *thread, struct Connection *connection) {
  for (;;) {
    if (connection->input_room - connection->input_used < kLargestRecord) {
      connection->input_room = connection->input_used + 2 * kLargestRecord;
      connection->input = Allocate(connection->input, connection->input_room);
    }
    ssize_t n = recv(connection->fd, connection->input + connection->input_used,
                     connection->input_room - connection->input_used, 0);
    if (n > 0) {
      connection->input_used += (size_t)n;
      if (!HandleRecords(thread, connection)) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    /* The end, or a reset: under a request an error, else the responder
     * let an idle kept connection go. */
    if (connection->state == kBusy) {
      thread->counts.closed++;
      Close(connection, 0);
    } else {
      thread->counts.reopened++;
      Close(connection, 0);
    }
    return;
  }
}

static void HandleEvent(struct Thread *thread, struct Connection *connection, uint32_t events) {
  if (connection->state == kConnecting) {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(connection->fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      thread->counts.connect++;
      Close(connection, 100000000);
      return;
    }
    StartRequest(thread, connection);
    if (connection->state != kBusy) return;
  } else if ((events & EPOLLOUT) && connection->state == kBusy && connection->sent < request_size) {
    SendRest(thread, connection);
    if (connection->state != kBusy) return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadAnswer(thread, connection);
}

/* Time-outs, and connections due to be opened again. */
static void LookAtClocks(struct Thread *thread, int64_t now) {
  for (size_t i = 0; i < thread->count; i++) {
    struct Connection *connection = &thread->connections[i];
    if ((connection->state == kBusy || connection->state == kConnecting) &&
        now - connection->since_ns > timeout_ns) {
      if (connection->state == kBusy) thread->counts.timeout++;
      else thread->counts.connect++;
      if (requests_each == 0) {
        Close(connection, 0);
      } else {
        /* Given up, but kept open: an idle count needs its connections. */
        connection->state = kIdle;
        connection->given_up = 1;
      }
    }
    if (connection->state == kClosed && now >= connection->reopen_ns && LoadGoesOn(connection, now))
      Open(thread, connection);
  }
}

static int AllDone(const struct Thread *thread) {
  if (requests_each == 0) return 0;
  for (size_t i = 0; i < thread->count; i++) {
    const struct Connection *connection = &thread->connections[i];
    if (connection->answered < requests_each && !connection->given_up) return 0;
  }
  return 1;
}

static void *RunThread(void *argument) {
  struct Thread *thread = argument;
  struct epoll_event events[256];
  int64_t looked = 0;
  for (size_t i = 0; i < thread->count; i++) {
    thread->connections[i].fd = -1;
    Open(thread, &thread->connections[i]);
  }
  for (;;) {
    int64_t now = NowNs();
    if (now >= deadline_ns || AllDone(thread)) break;
    int64_t left_ms = (deadline_ns - now) / 1000000;
    int n = epoll_wait(thread->epoll, events, 256, left_ms < 10 ? (int)left_ms + 1 : 10);
    if (n < 0 && errno != EINTR) Fail("driver: epoll_wait");
    for (int i = 0; i < n; i++) {
      struct Connection *connection = events[i].data.ptr;
      if (connection->fd >= 0) HandleEvent(thread, connection, events[i].events);
    }
    now = NowNs();
    if (now - looked >= 10000000) {
      LookAtClocks(thread, now);
      looked = now;
    }
  }
  return NULL;
}

/* --- the figures --- */

static uint64_t Percentile(const uint32_t *fine, const uint32_t *coarse, uint64_t total, double percent) {
  uint64_t rank = (uint64_t)(percent / 100.0 * (double)total + 0.999999), seen = 0;
  if (rank == 0) return 0;
  for (uint64_t us = 0; us < kFineBuckets; us++)
    if ((seen += fine[us]) >= rank) return us;
  for (uint64_t ms = 0; ms < kCoarseBuckets; ms++)
    if ((seen += coarse[ms]) >= rank) return ms * 1000;
  return 0;
}

static int Usage(void) {
  fprintf(stderr,
          "usage: driver -s SOCKET -p PARAMS [-e PAGE] [-c CONNECTIONS] [-t THREADS] [-d SECONDS]\n"
          "              [-T TIMEOUT] [-n REQUESTS] [-H HOLD]\n");
  return 2;
}

int main(int argc, char **argv) {
  const char *where = NULL, *params = NULL, *page_path = NULL;
  long connections = 64, threads = 1;
  double seconds = 10, hold = 0;
  int option;
  while ((option = getopt(argc, argv, "s:p:e:c:t:d:T:n:H:")) != -1) {
    switch (option) {
      case 's': where = optarg; break;
      case 'p': params = optarg; break;
      case 'e': page_path = optarg; break;
      case 'c': connections = atol(optarg); break;
      case 't': threads = atol(optarg); break;
      case 'd': seconds = atof(optarg); break;
      case 'T': timeout_ns = (int64_t)(atof(optarg) * 1e9); break;
      case 'n': requests_each = (unsigned)atol(optarg); break;
      case 'H': hold = atof(optarg); break;
      default: return Usage();
    }
  }
  if (!where || !params || connections < 1 || threads < 1 || optind != argc) return Usage();
  if (threads > connections) threads = connections;
  SetAddress(where);
  BuildRequest(params);
  if (page_path) page = ReadWholeFile(page_path, &page_size);

  struct Thread *all = calloc((size_t)threads, sizeof *all);
  struct Connection *slots = calloc((size_t)connections, sizeof *slots);
  if (!all || !slots) Fail("driver: out of memory");
  int64_t start = NowNs();
  deadline_ns = start + (int64_t)(seconds * 1e9);
  for (long t = 0, given = 0; t < threads; t++) {
    struct Thread *thread = &all[t];
    thread->count = (size_t)(connections / threads + (t < connections % threads));
    thread->connections = slots + given;
    given += (long)thread->count;
    thread->epoll = epoll_create1(EPOLL_CLOEXEC);
    thread->fine = calloc(kFineBuckets, sizeof *thread->fine);
    thread->coarse = calloc(kCoarseBuckets, sizeof *thread->coarse);
    if (thread->epoll < 0 || !thread->fine || !thread->coarse) Fail("driver: a thread's set-up");
    if (pthread_create(&thread->id, NULL, RunThread, thread) != 0) Fail("driver: pthread_create");
  }
  struct Counts sum = {0};
  uint64_t largest = 0, open = 0;
  for (long t = 0; t < threads; t++) {
    struct Thread *thread = &all[t];
    pthread_join(thread->id, NULL);
    if (thread != &all[0]) {
      for (size_t i = 0; i < kFineBuckets; i++) all[0].fine[i] += thread->fine[i];
      for (size_t i = 0; i < kCoarseBuckets; i++) all[0].coarse[i] += thread->coarse[i];
    }
    sum.requests += thread->counts.requests;
    sum.connect += thread->counts.connect;
    sum.closed += thread->counts.closed;
    sum.timeout += thread->counts.timeout;
    sum.answer += thread->counts.answer;
    sum.page += thread->counts.page;
    sum.reopened += thread->counts.reopened;
    if (thread->largest_us > largest) largest = thread->largest_us;
    for (size_t i = 0; i < thread->count; i++) open += thread->connections[i].state != kClosed;
  }
  double elapsed = (double)(NowNs() - start) / 1e9;
  uint64_t errors = sum.connect + sum.closed + sum.timeout + sum.answer + sum.page;
  printf("figures %llu %.6f %llu %llu %llu\n", (unsigned long long)sum.requests, elapsed,
         (unsigned long long)Percentile(all[0].fine, all[0].coarse, sum.requests, 50),
         (unsigned long long)Percentile(all[0].fine, all[0].coarse, sum.requests, 99),
         (unsigned long long)errors);
  printf("detail open=%llu p999_us=%llu max_us=%llu connect=%llu closed=%llu timeout=%llu answer=%llu page=%llu "
         "reopened=%llu\n",
         (unsigned long long)open, (unsigned long long)Percentile(all[0].fine, all[0].coarse, sum.requests, 99.9),
         (unsigned long long)largest, (unsigned long long)sum.connect, (unsigned long long)sum.closed,
         (unsigned long long)sum.timeout, (unsigned long long)sum.answer, (unsigned long long)sum.page,
         (unsigned long long)sum.reopened);
  fflush(stdout);
  /* The connections stay open while this process sleeps. */
  for (int64_t until = NowNs() + (int64_t)(hold * 1e9); NowNs() < until;) {
    struct timespec pause = {0, 50000000};
    nanosleep(&pause, NULL);
  }
  return 0;
}
