/* The floor the program is measured against: the same environment page,
 * with the same escaping, built in memory and handed over in one write.
 * Built with FLOOR_DECODES_FORM it also does the program's form work by
 * hand first: reads a POST body of CONTENT_LENGTH bytes and decodes every
 * name and value of the body and the query string in place.
 * Plain C, linked statically: the least a process can do for the page. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

struct Buffer {
  char *bytes;
  size_t size;
  size_t capacity;
};

static void Fail(const char *why) {
  (void)!write(2, why, strlen(why));
  exit(2);
}

static void Reserve(struct Buffer *b, size_t more) {
  if (b->size + more <= b->capacity) return;
  size_t capacity = b->capacity ? b->capacity : 4096;
  while (capacity < b->size + more) capacity *= 2;
  b->bytes = realloc(b->bytes, capacity);
  if (!b->bytes) Fail("floor: out of memory\n");
  b->capacity = capacity;
}

static void Append(struct Buffer *b, const char *text, size_t n) {
  Reserve(b, n);
  memcpy(b->bytes + b->size, text, n);
  b->size += n;
}

static void AppendText(struct Buffer *b, const char *text) { Append(b, text, strlen(text)); }

static void AppendEscaped(struct Buffer *b, const char *text) {
  for (; *text; ++text) {
    switch (*text) {
      case '&': AppendText(b, "&amp;"); break;
      case '<': AppendText(b, "&lt;"); break;
      case '>': AppendText(b, "&gt;"); break;
      case '"': AppendText(b, "&quot;"); break;
      default: Reserve(b, 1); b->bytes[b->size++] = *text;
    }
  }
}

#ifdef FLOOR_DECODES_FORM
static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Decodes text[0..n) in place; returns the decoded length. */
static size_t DecodeInPlace(char *text, size_t n) {
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      int high = i + 1 < n ? HexValue(text[i + 1]) : -1;
      int low = i + 2 < n ? HexValue(text[i + 2]) : 0;
      if (high < 0 || low < 0) Fail("floor: malformed escape\n");
      c = (char)(i + 2 < n ? high * 16 + low : high);
      i += 2;
    }
    text[out++] = c;
  }
  return out;
}

/* Splits name=value&... and decodes each part where it lies. */
static size_t DecodeFields(char *text, size_t n) {
  size_t fields = 0;
  char *end = text + n;
  char *start = text;
  while (start < end) {
    char *eq = memchr(start, '=', (size_t)(end - start));
    if (!eq) break;
    char *amp = memchr(eq, '&', (size_t)(end - eq));
    if (!amp) amp = end;
    DecodeInPlace(start, (size_t)(eq - start));
    DecodeInPlace(eq + 1, (size_t)(amp - eq - 1));
    ++fields;
    start = amp + 1;
  }
  return fields;
}

static void ReadAndDecodeForm(void) {
  const char *method = getenv("REQUEST_METHOD");
  const char *length = getenv("CONTENT_LENGTH");
  if (method && strcmp(method, "POST") == 0 && length) {
    size_t declared = (size_t)strtoul(length, NULL, 10);
    char *body = malloc(declared ? declared : 1);
    if (!body) Fail("floor: out of memory\n");
    size_t arrived = 0;
    while (arrived < declared) {
      ssize_t n = read(0, body + arrived, declared - arrived);
      if (n <= 0) Fail("floor: body ended early\n");
      arrived += (size_t)n;
    }
    DecodeFields(body, arrived);
  }
  const char *query = getenv("QUERY_STRING");
  if (query) {
    size_t n = strlen(query);
    char *copy = malloc(n + 1);
    if (!copy) Fail("floor: out of memory\n");
    memcpy(copy, query, n + 1);
    DecodeFields(copy, n);
  }
}
#endif

int main(void) {
#ifdef FLOOR_DECODES_FORM
  ReadAndDecodeForm();
#endif
  struct Buffer page = {0};
  const char *software = getenv("SERVER_SOFTWARE");
  AppendText(&page,
             "Status: 200 OK\r\nContent-type: text/html\r\n\r\n"
             "<HTML><HEAD><TITLE>CGI</TITLE></HEAD>\r\n<BODY>\r\n"
             "<Center><H2>Vellamor</H2></Center>\r\n<hr>\r\n"
             "<H2>Environment variables sent by ");
  AppendEscaped(&page, software ? software : "");
  AppendText(&page, "</H2>\r\n");
  for (char **entry = environ; entry && *entry; ++entry) {
    AppendEscaped(&page, *entry);
    AppendText(&page, "<br>\r\n");
  }
  AppendText(&page, "<br>\r\n</BODY></HTML>\r\n");

  size_t done = 0;
  while (done < page.size) {
    ssize_t n = write(1, page.bytes + done, page.size - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  return 0;
}
