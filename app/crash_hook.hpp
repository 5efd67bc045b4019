#pragma once
// The process-wide hook for unexpected failures: an escaping exception (std::terminate), a failed internal
// check (JORV_PANIC) and the fatal signals. Each writes "panic: …" to the log, leaves a crash record for
// the statistics when they are on, and then lets the failure take its usual course.
#include <filesystem>
#include <string>

namespace jorv::app {

// `log_fd` is the log file, opened for appending, written to from signal handlers with write(2) only;
// the records go to the `crashes` folder of `data_dir`.
void install_crash_hook(int log_fd, const std::filesystem::path& data_dir, const std::string& version);

}  // namespace jorv::app
