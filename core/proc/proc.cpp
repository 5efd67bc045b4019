#include "core/proc/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "core/rt.hpp"

extern char** environ;

namespace jorv::core::proc {

namespace {

// Every child not yet reaped, with whether it leads a group of its own. Never destroyed: a dropped
// child's reaper thread may still take its entry out while the process ends.
struct Registry {
    std::mutex mutex;
    std::map<pid_t, bool> children;
};

Registry& registry() {
    static auto* one = new Registry;
    return *one;
}

void registry_add(pid_t pid, bool group) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.children[pid] = group;
}

void registry_remove(pid_t pid) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.children.erase(pid);
}

void send(pid_t pid, bool group, int sig) {
    // The group may be gone already; its leader's pid is still ours until it is reaped.
    if (group && ::kill(-pid, sig) == 0) return;
    ::kill(pid, sig);
}

using Chunks = common::ConcurrentChannel<void(std::error_code, std::optional<std::string>)>;

// Where one output goes: collected, or handed on as it comes.
struct Sink {
    explicit Sink(asio::any_io_executor ex, std::size_t cap_bytes)
        : cap(cap_bytes), done(ex), chunks(ex, 8) {}
    std::mutex mutex;
    std::string data;
    std::size_t cap;
    rt::Signal done;
    Chunks chunks;
    bool stream = false;
    // The pipe and the strand its drain runs on, so that a drain held up by a grandchild can be ended.
    std::shared_ptr<asio::posix::stream_descriptor> pipe;
    std::optional<asio::any_io_executor> strand;

    void close_pipe() {
        if (pipe && strand)
            asio::post(*strand, [p = pipe] {
                std::error_code ignored;
                p->close(ignored);
            });
    }

    std::atomic<bool> abandoned{false};
};

// Nobody will read the rest of a streamed output: its drain, held up on the full channel, lets go, and
// what the child still writes goes nowhere. On the drain's strand, so that the drain is either waiting
// on the channel, which the cancel ends, or sees the mark before it sends again.
void abandon(const std::shared_ptr<Sink>& sink) {
    if (!sink->stream || !sink->strand || sink->abandoned.exchange(true)) return;
    asio::post(*sink->strand, [sink] {
        sink->chunks.cancel();
        sink->chunks.close();
    });
}

bool is_strand(const asio::any_io_executor& ex) {
    return ex.target<asio::strand<asio::io_context::executor_type>>() ||
           ex.target<asio::strand<asio::any_io_executor>>();
}

// The strand an output's drain runs on. A streamed output's drain shares the strand of the task that
// started the child, which reads it: a piece handed over then runs on the same thread instead of waking
// another one, a few wake-ups fewer for every line a tool prints.
asio::any_io_executor drain_strand(const asio::any_io_executor& ex, bool stream) {
    if (stream && is_strand(ex)) return ex;
    return asio::make_strand(rt::unstranded(ex));
}

// How long the outputs may stay open after the child ended: a grandchild may hold them for ever.
constexpr auto kDrainGrace = std::chrono::seconds(2);

Task<void> drain(std::shared_ptr<asio::posix::stream_descriptor> pipe, std::shared_ptr<Sink> sink) {
    std::string buffer(65536, '\0');
    try {
        for (;;) {
            auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), common::use_tuple);
            if (n > 0) {
                if (sink->stream && sink->abandoned.load()) {
                    std::error_code ignored;
                    pipe->close(ignored);
                    break;
                }
                if (sink->stream) {
                    auto [sent] = co_await sink->chunks.async_send(
                        std::error_code{}, std::optional<std::string>(buffer.substr(0, n)),
                        common::use_tuple);
                    if (sent) {
                        // The reader went away: a writer still there gets an error, not a full pipe.
                        std::error_code ignored;
                        pipe->close(ignored);
                        break;
                    }
                } else {
                    std::lock_guard lock(sink->mutex);
                    sink->data.append(buffer.data(), n);
                    if (sink->data.size() > sink->cap) sink->data.erase(0, sink->data.size() - sink->cap);
                }
            }
            if (ec) break;
        }
    } catch (...) {
    }
    if (sink->stream) sink->chunks.try_send(std::error_code{}, std::nullopt);
    sink->done.notify();
}

}  // namespace

struct Child::State {
    pid_t pid = -1;
    bool group = false;
    std::atomic<bool> reaped{false};
    std::atomic<bool> claimed{false};  // someone reaps (wait() or the drop)
    std::unique_ptr<asio::posix::stream_descriptor> pidfd;
    std::shared_ptr<Sink> out, err;
    std::optional<int> status;
};

namespace {

std::vector<std::string> environment(const Command& c) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [k, v] : c.env)
            if (entry.starts_with(k + "=")) replaced = true;
        for (const auto& k : c.unset_env)
            if (entry.starts_with(k + "=")) replaced = true;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [k, v] : c.env) out.push_back(k + "=" + v);
    return out;
}

// The processes other than us whose open folder holds its lock (an open of the folder that merely
// lists it holds none): children of an earlier run, or what inherited the lock from them.
std::vector<pid_t> holders_of(const std::filesystem::path& folder) {
    std::vector<pid_t> out;
    struct stat target {};
    if (::stat(folder.c_str(), &target) != 0) return out;
    DIR* procs = ::opendir("/proc");
    if (!procs) return out;
    while (auto* entry = ::readdir(procs)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end || pid <= 0 || pid == ::getpid()) continue;
        std::string fds = std::string("/proc/") + entry->d_name + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (!dir) continue;
        while (auto* fd = ::readdir(dir)) {
            if (fd->d_name[0] == '.') continue;
            struct stat st {};
            if (::stat((fds + "/" + fd->d_name).c_str(), &st) != 0 || st.st_dev != target.st_dev ||
                st.st_ino != target.st_ino)
                continue;
            std::ifstream info(std::string("/proc/") + entry->d_name + "/fdinfo/" + fd->d_name);
            std::string line;
            bool locked = false;
            while (!locked && std::getline(info, line)) locked = line.starts_with("lock:");
            if (locked) {
                out.push_back(static_cast<pid_t>(pid));
                break;
            }
        }
        ::closedir(dir);
    }
    ::closedir(procs);
    return out;
}

// The work folder's lock, for the child to hold. Only a child of an earlier run can still hold it: one
// left behind when the program ended without ending it, or one killed that has not ended yet.
std::expected<common::fs::Fd, std::string> claim(const std::filesystem::path& folder) {
    common::fs::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(std::strerror(errno));
    using namespace std::chrono;
    auto until = steady_clock::now() + seconds(10);
    for (bool ended = false;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(std::strerror(errno));
        if (!ended) {
            for (pid_t pid : holders_of(folder)) {
                common::log::get("proc").warn("ending process {}, which an earlier run left in {}", pid,
                                              folder.string());
                ::kill(pid, SIGKILL);
            }
            ended = true;
        }
        if (steady_clock::now() > until)
            return std::unexpected("an earlier run's program still works in " + folder.string());
        std::this_thread::sleep_for(milliseconds(20));
    }
}

}  // namespace

std::expected<Child, std::string> Child::spawn(asio::any_io_executor ex, Command command) {
    common::fs::Fd out_read, out_write, err_read, err_write;
    auto make_pipe = [](common::fs::Fd& r, common::fs::Fd& w) -> int {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        r = common::fs::Fd(fds[0]);
        w = common::fs::Fd(fds[1]);
        return 0;
    };
    common::spawn::Launch launch;
    launch.program = command.program.string();
    launch.argv.push_back(command.program.string());
    for (auto& a : command.args) launch.argv.push_back(a);
    launch.env = environment(command);
    if (command.cwd) launch.cwd = command.cwd->string();
    launch.own_group = command.own_group;
    struct Stream {
        Output mode;
        int fd;
        common::fs::Fd* read;
        common::fs::Fd* write;
    };
    for (auto s :
         {Stream{command.out, 1, &out_read, &out_write}, Stream{command.err, 2, &err_read, &err_write}}) {
        if (s.mode == Output::Discard) continue;
        if (int e = make_pipe(*s.read, *s.write); e != 0) return std::unexpected(std::strerror(e));
        launch.stdio[static_cast<std::size_t>(s.fd)] = s.write->get();
    }
    common::fs::Fd lock;
    if (command.work_folder) {
        auto claimed = claim(*command.work_folder);
        if (!claimed) return std::unexpected(claimed.error());
        lock = std::move(*claimed);
        launch.hold = lock.get();
    }
    auto started = common::spawn::start(launch);
    if (!started) return std::unexpected(std::strerror(started.error()));
    pid_t pid = *started;
    lock.reset();
    registry_add(pid, command.own_group);
    out_write.reset();
    err_write.reset();

    auto state = std::make_shared<State>();
    state->pid = pid;
    state->group = command.own_group;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) state->pidfd = std::make_unique<asio::posix::stream_descriptor>(ex, pidfd);
    auto base = rt::unstranded(ex);
    auto start = [&](Output mode, common::fs::Fd& read) {
        auto sink = std::make_shared<Sink>(base, command.collect_cap);
        sink->stream = mode == Output::Stream;
        if (mode == Output::Discard) {
            sink->done.notify();
            if (sink->stream) sink->chunks.try_send(std::error_code{}, std::nullopt);
            return sink;
        }
        sink->strand.emplace(drain_strand(ex, sink->stream));
        sink->pipe = std::make_shared<asio::posix::stream_descriptor>(*sink->strand, read.release());
        asio::co_spawn(*sink->strand, drain(sink->pipe, sink), asio::detached);
        return sink;
    };
    state->out = start(command.out, out_read);
    state->err = start(command.err, err_read);
    return Child(std::move(state));
}

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        Child gone(std::move(*this));
        state_ = std::move(o.state_);
    }
    return *this;
}

Child::~Child() {
    if (!state_) return;
    abandon(state_->out);
    if (state_->reaped.load()) return;
    send(state_->pid, state_->group, SIGKILL);
    if (state_->claimed.exchange(true)) return;
    // A killed child ends at once; the wait stays off the caller's thread all the same.
    std::thread([pid = state_->pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        registry_remove(pid);
    }).detach();
}

pid_t Child::pid() const {
    return state_->pid;
}

Task<std::optional<std::string>> Child::read_stdout() {
    auto sink = state_->out;
    if (!sink->stream) co_return std::nullopt;
    auto [ec, chunk] = co_await sink->chunks.async_receive(common::use_tuple);
    if (ec) co_return std::nullopt;
    co_return chunk;
}

Task<Exit> Child::wait() {
    auto state = state_;
    if (!state->status) {
        if (state->pidfd) {
            // Readable once the child has ended; a cancelled wait leaves the child alone.
            auto [ec] = co_await state->pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                                          common::use_tuple);
            if (ec == asio::error::operation_aborted) throw std::system_error(ec);
        }
        if (!state->claimed.exchange(true)) {
            int status = 0;
            pid_t got;
            if (state->pidfd) {
                while ((got = ::waitpid(state->pid, &status, 0)) < 0 && errno == EINTR) {
                }
            } else {
                // Without pidfds (old kernels), poll the exit.
                asio::steady_timer timer(co_await asio::this_coro::executor);
                while ((got = ::waitpid(state->pid, &status, WNOHANG)) == 0) {
                    timer.expires_after(std::chrono::milliseconds(20));
                    co_await timer.async_wait(common::use_tuple);
                }
            }
            state->status = got == state->pid ? status : 0;
            state->reaped.store(true);
            registry_remove(state->pid);
        }
    }
    for (const auto& sink : {state->out, state->err}) {
        asio::steady_timer grace(co_await asio::this_coro::executor);
        grace.expires_after(kDrainGrace);
        auto first = co_await common::race(sink->done.wait(), grace.async_wait(common::use_tuple));
        if (first.index() == 1) {
            sink->close_pipe();
            abandon(sink);
            co_await sink->done.wait();
        }
        sink->done.notify();
    }
    Exit exit;
    int status = state->status.value_or(0);
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    for (auto [sink, text] :
         {std::pair{state->out.get(), &exit.out}, std::pair{state->err.get(), &exit.err}}) {
        std::lock_guard lock(sink->mutex);
        *text = sink->data;
    }
    co_return exit;
}

void Child::kill() {
    if (!state_) return;
    if (!state_->reaped.load()) send(state_->pid, state_->group, SIGKILL);
    // A killed child's output is not wanted: whatever waits for the drain must not wait for a reader.
    abandon(state_->out);
}

Task<Exit> Child::stop(std::chrono::milliseconds grace) {
    if (!state_->reaped.load()) send(state_->pid, state_->group, SIGTERM);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(grace);
    auto first = co_await common::race(wait(), timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    kill();
    co_return co_await wait();
}

void kill_all() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [pid, group] : r.children) send(pid, group, SIGKILL);
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace jorv::core::proc
