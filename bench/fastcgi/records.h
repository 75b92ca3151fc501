/* FastCGI records as the benchmark's two C programs (driver.c and
 * floor_responder.c) write and read them: the header, the types they use,
 * and name-value pairs. Kept apart from the gateway's own framing on
 * purpose: the benchmark must not measure envpage with envpage's code. */
#ifndef BENCH_FASTCGI_RECORDS_H
#define BENCH_FASTCGI_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

enum {
  kHeaderSize = 8,
  kLargestContent = 65535,
  kLargestRecord = kHeaderSize + kLargestContent + 255,
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
  kResponder = 1,
  kKeepConnection = 1,
  kRequestComplete = 0,
};

struct RecordHeader {
  unsigned type;
  unsigned request_id;
  size_t content_size;
  size_t padding_size;
};

static inline struct RecordHeader DecodeHeader(const unsigned char *bytes) {
  struct RecordHeader header = {bytes[1], (unsigned)(bytes[2] << 8 | bytes[3]),
                                (size_t)(bytes[4] << 8 | bytes[5]), bytes[6]};
  return header;
}

static inline size_t RecordSize(struct RecordHeader header) {
  return kHeaderSize + header.content_size + header.padding_size;
}

/* Writes a header at out; content of content_size bytes follows it, then
 * padding_size bytes the caller leaves as they are. */
static inline void EncodeHeader(unsigned char *out, unsigned type, unsigned request_id, size_t content_size,
                                size_t padding_size) {
  out[0] = 1;
  out[1] = (unsigned char)type;
  out[2] = (unsigned char)(request_id >> 8);
  out[3] = (unsigned char)request_id;
  out[4] = (unsigned char)(content_size >> 8);
  out[5] = (unsigned char)content_size;
  out[6] = (unsigned char)padding_size;
  out[7] = 0;
}

/* Sets the request id of every record in bytes[0..size), which holds whole
 * records only. */
static inline void SetRequestIds(unsigned char *bytes, size_t size, unsigned request_id) {
  size_t at = 0;
  while (at + kHeaderSize <= size) {
    bytes[at + 2] = (unsigned char)(request_id >> 8);
    bytes[at + 3] = (unsigned char)request_id;
    at += RecordSize(DecodeHeader(bytes + at));
  }
}

/* The length of a name or value as a pair writes it: 1 byte below 128,
 * else 4 with the top bit set. Returns the bytes written. */
static inline size_t EncodeLength(unsigned char *out, size_t length) {
  if (length < 128) {
    out[0] = (unsigned char)length;
    return 1;
  }
  out[0] = (unsigned char)(0x80 | (length >> 24));
  out[1] = (unsigned char)(length >> 16);
  out[2] = (unsigned char)(length >> 8);
  out[3] = (unsigned char)length;
  return 4;
}

/* Writes one name-value pair at out (room for 8 + both lengths); returns
 * the bytes written. */
static inline size_t EncodePair(unsigned char *out, const char *name, size_t name_size, const char *value,
                                size_t value_size) {
  size_t at = EncodeLength(out, name_size);
  at += EncodeLength(out + at, value_size);
  memcpy(out + at, name, name_size);
  at += name_size;
  memcpy(out + at, value, value_size);
  return at + value_size;
}

#endif
