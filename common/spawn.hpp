#pragma once
// The one way out of the process: every program the engine or the shell starts is started here. The
// child gets an argument vector (never a shell), default signal handling, an empty signal mask and no
// descriptor above 2 but those asked for, so it inherits none of our sockets or locks (asio's and GLib's
// descriptors are not all close-on-exec).
//
// A tool child (ffmpeg, yt-dlp, a script the program waits for) is tied to the program's life: it gets
// SIGKILL when the program ends, however it ends, a crash included. A detached program (an outside
// player, a file opened with a chosen program) runs in a session of its own and outlives the program.
#include <sys/types.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace jorv::common::spawn {

// What one of the child's standard descriptors becomes.
inline constexpr int kNullDevice = -1;
inline constexpr int kInherited = -2;

struct Launch {
    std::string program;            // a path; searched on PATH when `search` and it has no slash
    std::vector<std::string> argv;  // argv[0] included
    std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: ours
    std::optional<std::string> cwd;
    std::array<int, 3> stdio{kNullDevice, kNullDevice, kNullDevice};  // or a descriptor of ours
    int hold = -1;  // a descriptor the child keeps open as 3
    bool search = false;
    bool own_group = false;    // a process group of its own
    bool own_session = false;  // a session of its own (detached)
    bool tied = true;          // killed when the program ends
};

// Starts the program: its pid, or the errno of what failed (fork, or the exec in the child).
std::expected<pid_t, int> start(const Launch& launch);

// Starts a program the user keeps (argv[0] searched on PATH when `search` and it has no slash): its own
// session, the null device for its standard descriptors, nothing above 2, not tied to our life, and
// reaped in the background. The error is the system's text.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv, bool search = true);

// Runs a program with our standard descriptors (argv[0] searched on PATH) and waits for it: its wait
// status, or the errno of what failed.
std::expected<int, int> run_and_wait(const std::vector<std::string>& argv);

// What a program that was waited for left behind.
struct Finished {
    int status = 0;  // its wait status
    std::string out, err;
};

// Runs a program (argv[0] searched on PATH) with the null device for stdin, collects both of its
// outputs and waits for it; `own_session` puts it, and whatever it starts, in a session of its own.
// The errno of what failed.
std::expected<Finished, int> run_collecting(const std::vector<std::string>& argv, bool own_session = false);

}  // namespace jorv::common::spawn
