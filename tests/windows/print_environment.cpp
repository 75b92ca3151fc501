// Writes its environment block, as GetEnvironmentStringsA hands it over, to
// standard output: the program tests learn from it what a child started
// with a given block really receives (wine adds variables of its own).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int main() {
  const char* block = GetEnvironmentStringsA();
  const char* end = block;
  while (*end != '\0') {
    while (*end != '\0') ++end;
    ++end;  // past the entry's NUL
  }
  const char* p = block;
  while (p < end) {
    DWORD written = 0;
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), p, static_cast<DWORD>(end - p), &written, nullptr))
      return 1;
    p += written;
  }
  return 0;
}
