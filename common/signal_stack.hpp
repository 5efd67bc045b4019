#pragma once
// A fatal-signal handler needs stack to run on: after a stack overflow the thread's own stack is gone,
// so each thread that may crash gets an alternate signal stack of its own.

namespace jorv::common {

// Gives the calling thread an alternate signal stack, once; it is released when the thread ends.
void use_signal_stack();

}  // namespace jorv::common
