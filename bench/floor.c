/* The floor the program is measured against: the program's work as a
 * careful C programmer would write it in an afternoon, with nothing the
 * program needs beyond the page (no error page, no limits, no checks the
 * benchmark inputs cannot fail).
 *
 * For a form-encoded POST it reads the body of CONTENT_LENGTH bytes into
 * one buffer and decodes it where it lies, in one pass driven by two
 * 256-entry tables: the bytes that end a run of plain text, and each byte's
 * value as a hexadecimal digit; '+' becomes a blank on the way, and each
 * field's name and value are noted as they end. The query string gets the
 * same in a copy. Then it builds the environment page, with the program's
 * escaping, in one buffer sized per entry, and hands it over in one write.
 * Plain C, linked statically: no C++ runtime to start. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

static void Fail(const char *why) {
  (void)!write(2, why, strlen(why));
  exit(2);
}

static void *Grow(void *bytes, size_t size) {
  bytes = realloc(bytes, size);
  if (!bytes) Fail("floor: out of memory\n");
  return bytes;
}

/* --- the form --- */

#define X -1
#define NO_DIGITS X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X
static const signed char kHexValue[] = {
    NO_DIGITS, NO_DIGITS, NO_DIGITS,                    /* 0x00 to 0x20 */
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, X, X, X, X, X, X,    /* 0x30: the digits */
    X, 10, 11, 12, 13, 14, 15, X, X, X, X, X, X, X, X, X, /* 0x40: A-F */
    NO_DIGITS,
    X, 10, 11, 12, 13, 14, 15, X, X, X, X, X, X, X, X, X, /* 0x60: a-f */
    NO_DIGITS, NO_DIGITS, NO_DIGITS, NO_DIGITS, NO_DIGITS, /* 0x70 to 0xb0 */
    NO_DIGITS, NO_DIGITS, NO_DIGITS, NO_DIGITS};           /* 0xc0 to 0xf0 */
#undef NO_DIGITS
#undef X
_Static_assert(sizeof kHexValue == 256, "one entry per byte");

struct Field {
  const char *name;
  size_t name_size;
  const char *value;
  size_t value_size;
};

struct Fields {
  struct Field *list;
  size_t count;
  size_t capacity;
};

static struct Fields fields;

static void AddField(const char *name, const char *equals, const char *end) {
  if (fields.count == fields.capacity) {
    fields.capacity = fields.capacity ? 2 * fields.capacity : 64;
    fields.list = Grow(fields.list, fields.capacity * sizeof *fields.list);
  }
  struct Field *field = &fields.list[fields.count++];
  field->name = name;
  field->name_size = (size_t)(equals - name);
  field->value = equals;
  field->value_size = (size_t)(end - equals);
}

/* The bytes that end a run of plain text; '+' is not one of them, it is
 * made a blank on the way. */
static const unsigned char kEndsRun[256] = {['%'] = 1, ['&'] = 1, ['='] = 1};

/* Decodes name=value&... in text[0..size) into the same bytes, in one pass;
 * a field's decoded name and value lie side by side where its text began. */
static void DecodeFields(char *text, size_t size) {
  const unsigned char *in = (const unsigned char *)text;
  const unsigned char *end = in + size;
  char *out = text;
  char *name = out;
  char *equals = NULL;  /* where the decoded value starts, once seen */
  while (in < end) {
    unsigned char c = *in++;
    if (!kEndsRun[c]) {
      *out++ = c == '+' ? ' ' : (char)c;
    } else if (c == '%') {
      if (end - in < 2) Fail("floor: malformed escape\n");
      int high = kHexValue[in[0]];
      int low = kHexValue[in[1]];
      if ((high | low) < 0) Fail("floor: malformed escape\n");
      *out++ = (char)(high << 4 | low);
      in += 2;
    } else if (c == '&') {
      if (equals) AddField(name, equals, out);
      name = out;
      equals = NULL;
    } else if (!equals) {
      equals = out;
    } else {
      *out++ = '=';  /* a value's own '=' */
    }
  }
  if (equals) AddField(name, equals, out);
}

static void ReadAndDecodeForm(void) {
  const char *method = getenv("REQUEST_METHOD");
  const char *type = getenv("CONTENT_TYPE");
  const char *length = getenv("CONTENT_LENGTH");
  if (method && strcmp(method, "POST") == 0 && length) {
    size_t declared = (size_t)strtoul(length, NULL, 10);
    char *body = Grow(NULL, declared ? declared : 1);
    size_t arrived = 0;
    while (arrived < declared) {
      ssize_t n = read(0, body + arrived, declared - arrived);
      if (n <= 0) Fail("floor: the body ended early\n");
      arrived += (size_t)n;
    }
    if (type && strstr(type, "www-form-urlencoded")) DecodeFields(body, arrived);
  }
  const char *query = getenv("QUERY_STRING");
  if (query) {
    size_t size = strlen(query);
    char *copy = Grow(NULL, size + 1);
    memcpy(copy, query, size + 1);
    DecodeFields(copy, size);
  }
  /* The fields are the result: what the decoding wrote counts as used. */
  __asm__ volatile("" : : "r"(fields.list) : "memory");
}

/* --- the page --- */

struct Page {
  char *bytes;
  size_t size;
  size_t capacity;
};

static void Reserve(struct Page *page, size_t more) {
  if (page->size + more <= page->capacity) return;
  size_t capacity = page->capacity ? page->capacity : 16 * 1024;
  while (capacity < page->size + more) capacity *= 2;
  page->bytes = Grow(page->bytes, capacity);
  page->capacity = capacity;
}

static void AppendText(struct Page *page, const char *text) {
  size_t size = strlen(text);
  Reserve(page, size);
  memcpy(page->bytes + page->size, text, size);
  page->size += size;
}

/* Room for the worst case first (every byte "&quot;"), then one loop. */
static void AppendEscaped(struct Page *page, const char *text) {
  Reserve(page, 6 * strlen(text));
  char *out = page->bytes + page->size;
  for (; *text; ++text) {
    switch (*text) {
      case '&': memcpy(out, "&amp;", 5); out += 5; break;
      case '<': memcpy(out, "&lt;", 4); out += 4; break;
      case '>': memcpy(out, "&gt;", 4); out += 4; break;
      case '"': memcpy(out, "&quot;", 6); out += 6; break;
      default: *out++ = *text;
    }
  }
  page->size = (size_t)(out - page->bytes);
}

int main(void) {
  ReadAndDecodeForm();

  struct Page page = {0};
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
