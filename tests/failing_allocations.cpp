// The replaced global operator new and delete; the array and sized forms
// of the library come down to these.
#include "failing_allocations.h"

#include <cstdlib>
#include <new>

namespace {

bool failing = false;
int attempts = 0;

}  // namespace

void FailAllocations(bool on) {
  failing = on;
  if (on) attempts = 0;
}

int FailedAllocations() { return attempts; }

void* operator new(std::size_t size) {
  if (failing) {
    ++attempts;
    throw std::bad_alloc();
  }
  if (void* bytes = std::malloc(size == 0 ? 1 : size)) return bytes;
  throw std::bad_alloc();
}

// Replaced too, since a sanitizer's runtime brings its own, whose blocks
// the delete above would free as if malloc's.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (failing) {
    ++attempts;
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* bytes) noexcept { std::free(bytes); }

void operator delete(void* bytes, const std::nothrow_t&) noexcept { std::free(bytes); }

void operator delete(void* bytes, std::size_t) noexcept { std::free(bytes); }
