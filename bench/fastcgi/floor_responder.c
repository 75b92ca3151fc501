/* floor_responder PAGE: the floor the FastCGI responder is measured against
 * in bench/fastcgi/run, a responder that does nothing but frame the same
 * page. PAGE holds the bytes the CGI program writes for the benchmark's
 * request (the run makes it so); every request is answered with them, as
 * FCGI_STDOUT records, the empty FCGI_STDOUT and END_REQUEST with app
 * status 0, whatever its params say, once its FCGI_STDIN has ended.
 *
 * Like envpage it takes a listening socket as descriptor 0 (spawn-fcgi -F N
 * starts N processes on one socket), and one process serves any number of
 * connections with epoll: KEEP_CONN is honoured, requests of one connection
 * may interleave, and what the peer does not take at once waits in its
 * connection's buffer. It does no more: no limits, no time-outs, and no
 * lingering close. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "records.h"

enum { kUnknownRole = 3 };

static void Fail(const char *what) {
  perror(what);
  exit(2);
}

static void *Allocate(void *bytes, size_t size) {
  bytes = realloc(bytes, size);
  if (!bytes) Fail("floor_responder: out of memory");
  return bytes;
}

/* The answer to a request of id 1, built once; other ids get a copy. */
static unsigned char *answer;
static size_t answer_size;

static void AppendAnswerRecord(unsigned type, const unsigned char *content, size_t size) {
  size_t padding = (8 - size % 8) % 8;
  answer = Allocate(answer, answer_size + kHeaderSize + size + padding);
  EncodeHeader(answer + answer_size, type, 1, size, padding);
  if (size) memcpy(answer + answer_size + kHeaderSize, content, size);
  memset(answer + answer_size + kHeaderSize + size, 0, padding);
  answer_size += kHeaderSize + size + padding;
}

static void BuildAnswer(const char *path) {
  FILE *file = fopen(path, "rb");
  if (!file) Fail(path);
  unsigned char chunk[kLargestContent];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) AppendAnswerRecord(kStdout, chunk, got);
  fclose(file);
  AppendAnswerRecord(kStdout, NULL, 0);
  unsigned char end[8] = {0, 0, 0, 0, kRequestComplete, 0, 0, 0};
  AppendAnswerRecord(kEndRequest, end, sizeof end);
}

struct Connection {
  int fd;
  unsigned char *input;
  size_t input_used, input_room;
  unsigned char *output;  /* what the peer has not taken yet */
  size_t output_at, output_used, output_room;
  int keep;     /* the last BEGIN_REQUEST asked to keep the connection */
  int closing;  /* closed once its output is out */
};

static int epoll_fd;

static void Watch(struct Connection *connection, int output) {
  struct epoll_event event = {.events = EPOLLIN | (output ? EPOLLOUT : 0), .data.ptr = connection};
  epoll_ctl(epoll_fd, EPOLL_CTL_MOD, connection->fd, &event);
}

static void Close(struct Connection *connection) {
  close(connection->fd);
  free(connection->input);
  free(connection->output);
  free(connection);
}

/* Sends bytes, or keeps what the peer does not take now for later. */
static void Send(struct Connection *connection, const unsigned char *bytes, size_t size) {
  if (connection->output_used == connection->output_at) {
    connection->output_at = connection->output_used = 0;
    while (size > 0) {
      ssize_t n = send(connection->fd, bytes, size, MSG_NOSIGNAL);
      if (n > 0) {
        bytes += n;
        size -= (size_t)n;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Watch(connection, 1);
        break;
      } else {
        connection->closing = 1;  /* the peer is gone: drop the rest */
        return;
      }
    }
  }
  if (size == 0) return;
  if (connection->output_room - connection->output_used < size) {
    connection->output_room = connection->output_used + size + 65536;
    connection->output = Allocate(connection->output, connection->output_room);
  }
  memcpy(connection->output + connection->output_used, bytes, size);
  connection->output_used += size;
}

static void SendRecord(struct Connection *connection, unsigned type, unsigned id, const unsigned char *content,
                       size_t size) {
  unsigned char record[kHeaderSize + 8];
  EncodeHeader(record, type, id, size, 0);
  memcpy(record + kHeaderSize, content, size);
  Send(connection, record, kHeaderSize + size);
}

static void SendAnswer(struct Connection *connection, unsigned id) {
  if (id == 1) {
    Send(connection, answer, answer_size);
    return;
  }
  unsigned char *copy = Allocate(NULL, answer_size);
  memcpy(copy, answer, answer_size);
  SetRequestIds(copy, answer_size, id);
  Send(connection, copy, answer_size);
  free(copy);
}

static void HandleRecord(struct Connection *connection, struct RecordHeader header, const unsigned char *content) {
  switch (header.type) {
    case kBeginRequest: {
      if (header.content_size < 8) break;
      connection->keep = (content[2] & kKeepConnection) != 0;
      unsigned role = (unsigned)(content[0] << 8 | content[1]);
      if (role != kResponder) {
        unsigned char end[8] = {0, 0, 0, 0, kUnknownRole, 0, 0, 0};
        SendRecord(connection, kEndRequest, header.request_id, end, sizeof end);
      }
      break;
    }
    case kParams:
      break;
    case kStdin:
      if (header.content_size > 0) break;
      SendAnswer(connection, header.request_id);
      if (!connection->keep) connection->closing = 1;
      break;
    case kAbortRequest: {
      unsigned char end[8] = {0, 0, 0, 0, kRequestComplete, 0, 0, 0};
      SendRecord(connection, kEndRequest, header.request_id, end, sizeof end);
      if (!connection->keep) connection->closing = 1;
      break;
    }
    case kGetValues:
      SendRecord(connection, kGetValuesResult, 0, NULL, 0);
      break;
    default: {
      unsigned char unknown[8] = {(unsigned char)header.type, 0, 0, 0, 0, 0, 0, 0};
      SendRecord(connection, kUnknownType, 0, unknown, sizeof unknown);
    }
  }
}

/* Reads what has come and answers the requests it completes; false when
 * the connection is to be closed. */
static int ReadInput(struct Connection *connection) {
  for (;;) {
    if (connection->input_room - connection->input_used < kLargestRecord) {
      connection->input_room = connection->input_used + kLargestRecord + 8192;
      connection->input = Allocate(connection->input, connection->input_room);
    }
    ssize_t n = recv(connection->fd, connection->input + connection->input_used,
                     connection->input_room - connection->input_used, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
    if (n <= 0) return 0;
    connection->input_used += (size_t)n;
    size_t at = 0;
    while (connection->input_used - at >= kHeaderSize && !connection->closing) {
      struct RecordHeader header = DecodeHeader(connection->input + at);
      if (connection->input_used - at < RecordSize(header)) break;
      HandleRecord(connection, header, connection->input + at + kHeaderSize);
      at += RecordSize(header);
    }
    memmove(connection->input, connection->input + at, connection->input_used - at);
    connection->input_used -= at;
    if (connection->closing) return connection->output_used > connection->output_at;
  }
}

/* Sends what waits; false when the connection is to be closed. */
static int SendOutput(struct Connection *connection) {
  while (connection->output_at < connection->output_used) {
    ssize_t n = send(connection->fd, connection->output + connection->output_at,
                     connection->output_used - connection->output_at, MSG_NOSIGNAL);
    if (n > 0) connection->output_at += (size_t)n;
    else if (n < 0 && errno == EINTR) continue;
    else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
    else return 0;
  }
  connection->output_at = connection->output_used = 0;
  if (connection->closing) return 0;
  Watch(connection, 0);
  return 1;
}

/* One connection a wake-up: a process that took every connection waiting
 * would serve most of a burst alone while the others sit idle. */
static void AcceptOne(void) {
  for (;;) {
    int fd = accept4(0, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  /* none left (another process took it), or no room */
    }
    struct Connection *connection = calloc(1, sizeof *connection);
    if (!connection) Fail("floor_responder: out of memory");
    connection->fd = fd;
    struct epoll_event event = {.events = EPOLLIN, .data.ptr = connection};
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) < 0) Fail("floor_responder: epoll_ctl");
    return;
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_responder PAGE  (descriptor 0 a listening socket)\n");
    return 2;
  }
  int accepting = 0;
  socklen_t size = sizeof accepting;
  if (getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) < 0 || !accepting) {
    fprintf(stderr, "floor_responder: descriptor 0 is no listening socket\n");
    return 2;
  }
  BuildAnswer(argv[1]);
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) Fail("floor_responder: epoll_create1");
  /* Only one of the processes on the socket is woken for a connection. */
  struct epoll_event listening = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, 0, &listening) < 0) Fail("floor_responder: epoll_ctl");
  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(epoll_fd, events, 256, -1);
    if (n < 0 && errno != EINTR) Fail("floor_responder: epoll_wait");
    for (int i = 0; i < n; i++) {
      struct Connection *connection = events[i].data.ptr;
      if (!connection) {
        AcceptOne();
        continue;
      }
      int open = 1;
      if (events[i].events & EPOLLOUT) open = SendOutput(connection);
      if (open && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) open = ReadInput(connection);
      if (!open) Close(connection);
    }
  }
}
