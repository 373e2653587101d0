#pragma once

// Allocations made to fail, for tests of what the program does when memory runs out. A test program
// that links tests/support/allocation_failure.cpp gets its program-wide operator new, which fails the
// armed allocation and leaves every other one alone. Only the program's own code is counted: the shared
// libraries it loads keep their allocations, since what they do without memory is not the program's.

// Which allocation fails: the n-th one from now that the program's own code makes, on the arming thread
// or on any other thread.
enum class Where { Nowhere, ThisThread, OtherThreads };

void fail_allocation(int nth, Where where);
// True once the armed allocation has failed (or nothing was armed).
bool allocation_failed();
void stop_failing();
