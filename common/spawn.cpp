#include "common/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/fs.hpp"
#include "common/wire.hpp"

extern char** environ;

namespace jorv::common::spawn {
namespace {

// Every fork happens on this one thread, which lives as long as the process: the kernel sends the parent
// death signal when the thread that forked ends, not the process, and a pool's thread may end any time.
// It blocks every signal, so that no handler of ours runs in a child between the fork and the exec.
class Spawner {
  public:
    static Spawner& get() {
        // Never destroyed: its thread must not end before the process does.
        static Spawner* one = new Spawner;
        return *one;
    }

    template <class F>
    auto call(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace_back([&task] { task(); });
        }
        ready_.notify_one();
        return result.get();
    }

  private:
    Spawner() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
};

// PATH is searched here: between the fork and the exec the child may only make system calls.
std::optional<std::string> on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    if (name.empty()) return std::nullopt;
    const char* env = std::getenv("PATH");
    std::string_view path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        auto colon = path.find(':');
        auto dir = path.substr(0, colon);
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        path.remove_prefix(colon + 1);
    }
}

struct Prepared {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* cwd;
    std::array<int, 3> stdio;
    int hold;
    bool own_group, own_session, tied;
    pid_t parent;
    int report;  // close-on-exec, above 3: the errno of a failed start goes here
};

void close_from(int low, int high) {
    if (low > high) return;
    if (::close_range(static_cast<unsigned>(low), static_cast<unsigned>(high), 0) == 0) return;
    for (int fd = low; fd <= std::min(high, 65535); ++fd) ::close(fd);
}

[[noreturn]] void fail_start(int report, int err) {
    ssize_t ignored = ::write(report, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Between the fork and the exec: system calls only.
[[noreturn]] void in_child(const Prepared& p) {
    auto fail = [&](int err) { fail_start(p.report, err); };
    // Our handlers mean nothing in the child, and an ignored signal would stay ignored across the exec.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &plain, nullptr);
    if (p.own_session)
        ::setsid();
    else if (p.own_group)
        ::setpgid(0, 0);
    if (p.tied) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
        // The program may have ended before the signal was asked for.
        if (::getppid() != p.parent) ::_exit(127);
    }
    for (int fd = 0; fd < 3; ++fd) {
        int from = p.stdio[static_cast<std::size_t>(fd)];
        if (from == kInherited) continue;
        if (from == kNullDevice) {
            int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null < 0) fail(errno);
            if (null != fd) {
                if (::dup2(null, fd) < 0) fail(errno);
                ::close(null);
            }
        } else if (from == fd) {
            if (::fcntl(fd, F_SETFD, 0) < 0) fail(errno);
        } else if (::dup2(from, fd) < 0) {
            fail(errno);
        }
    }
    int first = 3;
    if (p.hold >= 0) {
        if (p.hold == 3) {
            if (::fcntl(3, F_SETFD, 0) < 0) fail(errno);
        } else if (::dup2(p.hold, 3) < 0) {
            fail(errno);
        }
        first = 4;
    }
    close_from(first, p.report - 1);
    close_from(p.report + 1, INT_MAX);
    if (p.cwd && ::chdir(p.cwd) != 0) fail(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.path, p.argv, p.envp);
    fail_start(p.report, errno);
}

std::expected<pid_t, int> fork_and_exec(Prepared p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    fs::Fd read_end(fds[0]);
    // Above 3, where the held descriptor goes.
    fs::Fd report(::fcntl(fds[1], F_DUPFD_CLOEXEC, 4));
    ::close(fds[1]);
    if (!report) return std::unexpected(errno);
    p.report = report.get();
    p.parent = ::getpid();
    pid_t pid = ::_Fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) in_child(p);
    report.reset();
    int err = 0;
    auto n = fs::retry([&] { return ::read(read_end.get(), &err, sizeof err); });
    if (n == static_cast<ssize_t>(sizeof err)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(err);
    }
    return pid;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::expected<pid_t, int> start(const Launch& launch) {
    if (launch.argv.empty()) return std::unexpected(EINVAL);
    // A NUL would end an argument early and leave its rest unsaid, or an entry of the environment.
    auto carried = [](const auto& texts) { return std::ranges::all_of(texts, wire::argument); };
    if (!wire::argument(launch.program) || !carried(launch.argv) || (launch.env && !carried(*launch.env)))
        return std::unexpected(EINVAL);
    auto path = launch.search ? on_path(launch.program) : std::optional(launch.program);
    if (!path) return std::unexpected(ENOENT);
    auto argv = pointers(launch.argv);
    std::vector<char*> envp;
    if (launch.env) envp = pointers(*launch.env);
    Prepared p{};
    p.path = path->c_str();
    p.argv = argv.data();
    p.envp = launch.env ? envp.data() : environ;
    p.cwd = launch.cwd ? launch.cwd->c_str() : nullptr;
    p.stdio = launch.stdio;
    p.hold = launch.hold;
    p.own_group = launch.own_group;
    p.own_session = launch.own_session;
    p.tied = launch.tied;
    return Spawner::get().call([&p] { return fork_and_exec(p); });
}

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv, bool search) {
    if (argv.empty()) return std::unexpected(std::string("no program"));
    Launch l;
    l.program = argv[0];
    l.argv = argv;
    l.search = search;
    l.own_session = true;
    l.tied = false;
    auto pid = start(l);
    if (!pid) return std::unexpected(fs::error_text(pid.error()));
    // Not waited for by anyone; reaped here so that it leaves no zombie.
    std::thread([pid = *pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::expected<int, int> run_and_wait(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected(EINVAL);
    Launch l;
    l.program = argv[0];
    l.argv = argv;
    l.search = true;
    l.stdio = {kInherited, kInherited, kInherited};
    auto pid = start(l);
    if (!pid) return std::unexpected(pid.error());
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return status;
}

std::expected<Finished, int> run_collecting(const std::vector<std::string>& argv, bool own_session) {
    if (argv.empty()) return std::unexpected(EINVAL);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno);
    fs::Fd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(errno);
    fs::Fd err_read(err[0]), err_write(err[1]);
    Launch l;
    l.program = argv[0];
    l.argv = argv;
    l.search = true;
    l.own_session = own_session;
    l.stdio = {kNullDevice, out_write.get(), err_write.get()};
    auto pid = start(l);
    if (!pid) return std::unexpected(pid.error());
    out_write.reset();
    err_write.reset();
    Finished done;
    // Both at once: a child that fills one pipe while we wait on the other would never end.
    std::array<pollfd, 2> fds{{{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}}};
    std::array<std::string*, 2> into{&done.out, &done.err};
    for (int open = 2; open > 0;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            auto n = fs::retry([&] { return ::read(fds[i].fd, buffer, sizeof buffer); });
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    while (::waitpid(*pid, &done.status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return done;
}

}  // namespace jorv::common::spawn
