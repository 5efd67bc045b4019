#pragma once
// The process-wide hook for unexpected failures: an escaping exception (std::terminate) and the fatal
// signals. Each writes "panic: …" to the log and then lets the failure take its usual course.
#include <string>

namespace jorv::app {

// `log_fd` is the log file, opened for appending, written to from signal handlers with write(2) only.
void install_crash_hook(int log_fd);

}  // namespace jorv::app
