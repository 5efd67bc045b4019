#include "core/proc/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>

#include "common/fs.hpp"
#include "core/rt.hpp"

extern char** environ;

namespace jorv::core::proc {

namespace {

// Every child not yet reaped, with whether it leads a group of its own.
std::mutex registry_mutex;
std::map<pid_t, bool> registry;

void registry_add(pid_t pid, bool group) {
    std::lock_guard lock(registry_mutex);
    registry[pid] = group;
}

void registry_remove(pid_t pid) {
    std::lock_guard lock(registry_mutex);
    registry.erase(pid);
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
};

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
                if (sink->stream) {
                    auto [sent] = co_await sink->chunks.async_send(
                        std::error_code{}, std::optional<std::string>(buffer.substr(0, n)),
                        common::use_tuple);
                    if (sent) break;  // the reader went away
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

struct SpawnParts {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnParts() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnParts() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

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

}  // namespace

std::expected<Child, std::string> Child::spawn(asio::any_io_executor ex, Command command) {
    SpawnParts parts;
    common::fs::Fd out_read, out_write, err_read, err_write;
    auto make_pipe = [](common::fs::Fd& r, common::fs::Fd& w) -> int {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        r = common::fs::Fd(fds[0]);
        w = common::fs::Fd(fds[1]);
        return 0;
    };
    auto* actions = &parts.actions;
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    struct Stream {
        Output mode;
        int fd;
        common::fs::Fd* read;
        common::fs::Fd* write;
    };
    for (auto s :
         {Stream{command.out, 1, &out_read, &out_write}, Stream{command.err, 2, &err_read, &err_write}}) {
        if (s.mode == Output::Discard) {
            posix_spawn_file_actions_addopen(actions, s.fd, "/dev/null", O_WRONLY, 0);
            continue;
        }
        if (int e = make_pipe(*s.read, *s.write); e != 0) return std::unexpected(std::strerror(e));
        posix_spawn_file_actions_adddup2(actions, s.write->get(), s.fd);
    }
    posix_spawn_file_actions_addclosefrom_np(actions, 3);
    if (command.cwd) posix_spawn_file_actions_addchdir_np(actions, command.cwd->c_str());

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&parts.attr, &none);
    posix_spawnattr_setsigdefault(&parts.attr, &defaults);
    if (command.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&parts.attr, 0);
    }
    posix_spawnattr_setflags(&parts.attr, flags);

    std::vector<std::string> argv_text;
    argv_text.push_back(command.program.string());
    for (auto& a : command.args) argv_text.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = environment(command);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (int e = posix_spawn(&pid, command.program.c_str(), actions, &parts.attr, argv.data(), envp.data());
        e != 0)
        return std::unexpected(std::strerror(e));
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
    if (!state_ || state_->reaped.load()) return;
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
    for (auto* sink : {state->out.get(), state->err.get()}) {
        using namespace common::awaitable_operators;
        asio::steady_timer grace(co_await asio::this_coro::executor);
        grace.expires_after(kDrainGrace);
        auto first = co_await (sink->done.wait() || grace.async_wait(common::use_tuple));
        if (first.index() == 1) {
            sink->close_pipe();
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
    if (state_ && !state_->reaped.load()) send(state_->pid, state_->group, SIGKILL);
}

Task<Exit> Child::stop(std::chrono::milliseconds grace) {
    using namespace common::awaitable_operators;
    if (!state_->reaped.load()) send(state_->pid, state_->group, SIGTERM);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(grace);
    auto first = co_await (wait() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    kill();
    co_return co_await wait();
}

void kill_all() {
    std::lock_guard lock(registry_mutex);
    for (const auto& [pid, group] : registry) send(pid, group, SIGKILL);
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
