// Allocations that fail on request: the unit tests replace the global
// operator new, so a test can drive the gateway's out-of-memory paths.
#pragma once

// While on, every operator new throws std::bad_alloc, and each attempt is
// counted from zero.
void FailAllocations(bool on);

// The attempts made since allocations were last made to fail.
int FailedAllocations();
