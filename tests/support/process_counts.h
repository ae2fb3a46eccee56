// Counts of what the process holds, to tell that a run released what it took.
#pragma once

namespace vanu::test {

// Entries of /proc/self/fd.
int OpenDescriptors();
// Threads of this process (/proc/self/task).
int RunningThreads();
// The thread count once it is `expected`, or after a second: a thread that
// has just been joined can still be listed for a moment (seen under
// AddressSanitizer), while one left running stays listed.
int ThreadsSettledAt(int expected);

}  // namespace vanu::test
