#pragma once
// Outside programs (ffmpeg, ffprobe, yt-dlp) as child processes: started with an argument vector, never
// a shell; stdin from the null device; only the pipes asked for reach the child, every other descriptor
// is closed in it (asio's sockets and the engine's lock file are not close-on-exec). The child gets
// SIGKILL when the program ends, however it ends. Output is drained by tasks of its own, so a full pipe
// never holds the child up; the exit is awaited through a pidfd. A streamed output nobody reads any more
// (the child was killed or dropped) is let go. A child still running when its handle is dropped is killed
// (alone, or with its group) and reaped; kill_all() ends what still runs when the program quits.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async.hpp"

namespace jorv::core::proc {

using common::Task;

enum class Output {
    Discard,  // to the null device
    Collect,  // kept whole (up to the cap), handed over by wait()
    Stream,   // read piece by piece through read_stdout()
};

struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program's name
    std::optional<std::filesystem::path> cwd;
    // Added to (or replacing in) the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Left out of the inherited environment.
    std::vector<std::string> unset_env;
    // A process group of its own, so that stopping it reaches the programs it starts.
    bool own_group = false;
    // The folder the child works in: the child holds a lock on it for as long as it runs, and a child
    // that an earlier run left there (the program ended without ending it) is ended before this starts.
    std::optional<std::filesystem::path> work_folder;
    Output out = Output::Discard;
    Output err = Output::Collect;
    // Collected output beyond this keeps only its last bytes.
    std::size_t collect_cap = 1 << 20;
};

struct Exit {
    int code = -1;    // the exit status, or -1 when a signal ended it
    int signal = 0;   // the signal that ended it, else 0
    std::string out;  // collected stdout (Output::Collect)
    std::string err;  // collected stderr (Output::Collect)
    bool success() const { return code == 0; }
};

class Child {
  public:
    // Starts the program on the executor's runtime; the error is the system's text.
    static std::expected<Child, std::string> spawn(asio::any_io_executor ex, Command command);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills the child (or its group) when it still runs, and reaps it.
    ~Child();

    pid_t pid() const;

    // The next piece of stdout (Output::Stream); none at its end.
    Task<std::optional<std::string>> read_stdout();

    // Waits for the exit and for the end of both outputs. Cancelling the wait leaves the child running.
    Task<Exit> wait();

    // SIGKILL to the child, or to its group; what it has not yet handed over of a streamed stdout is
    // dropped.
    void kill();
    // SIGTERM to the child (or its group), then SIGKILL after `grace`; waits for the exit.
    Task<Exit> stop(std::chrono::milliseconds grace);

    struct State;

  private:
    explicit Child(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// Kills every child still running (each alone or with its group). For the program's end.
void kill_all();

// The lines of a text without their line ends; a last line without one counts.
std::vector<std::string> lines_of(std::string_view text);

}  // namespace jorv::core::proc
