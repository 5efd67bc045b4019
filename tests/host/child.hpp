/*
 * Spawns a program and gives a test timed access to its output. Bytes flow from write through one
 * pipe to the child, and from its stdout through another into buf_. Both read and line take from
 * buf_, so what arrives beyond one answer is kept for the next call. A child that runs until its
 * input ends needs close_stdin before wait; once wait has reaped it, exited_ keeps the destructor
 * from signalling it.
 */
#pragma once
// A program under test with its stdin and stdout on pipes; stderr goes to the test's own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace jorv::testing {

class Child {
  public:
    explicit Child(std::vector<std::string> argv) {
        int in[2], out[2];
        // Close-on-exec matters with two children at once: a second one inheriting this write end
        // would keep the first from seeing its input end.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The copies made by dup2 lose close-on-exec, so 0 and 1 stay open in the child.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // No PATH search is done: argv must hold at least the program's path.
        if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("cannot start " + argv[0]);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps only its own ends; holding out[1] would hide the end of the child's
        // output.
        in_ = in[1];
        out_ = out[0];
    }
    // A reaped pid may already belong to another process, hence the check before the kill.
    ~Child() {
        close_stdin();
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            // A pipe may take only part of the bytes, so the rest goes round again.
            auto n = ::write(in_, bytes.data(), bytes.size());
            if (n <= 0) throw std::runtime_error("write to child failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_stdin() {
        if (in_ >= 0) ::close(in_);
        // Makes a second call, such as the destructor's, do nothing.
        in_ = -1;
    }
    // Exactly n bytes of stdout, or none when the time ran out or the output ended first.
    std::optional<std::string> read(std::size_t n, std::chrono::milliseconds max) {
        // One deadline covers the whole call, so output that trickles in cannot extend it.
        auto end = std::chrono::steady_clock::now() + max;
        while (buf_.size() < n) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // A timeout or an interrupting signal returns to the deadline check.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char tmp[65536];
            auto got = ::read(out_, tmp, sizeof tmp);
            if (got <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<std::size_t>(got));
        }
        auto s = buf_.substr(0, n);
        buf_.erase(0, n);
        return s;
    }
    std::optional<std::string> line(std::chrono::milliseconds max) {
        auto end = std::chrono::steady_clock::now() + max;
        for (;;) {
            // With "ab\ncd" buffered, lf is 2: "ab" is returned and "cd" stays.
            if (auto lf = buf_.find('\n'); lf != std::string::npos) {
                auto l = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                return l;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char tmp[65536];
            auto got = ::read(out_, tmp, sizeof tmp);
            if (got <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<std::size_t>(got));
        }
    }
    // The exit status once the child ended within `max`.
    std::optional<int> wait(std::chrono::milliseconds max) {
        auto end = std::chrono::steady_clock::now() + max;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // A child ended by a signal gives -1, which no exit status equals.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool exited_ = false;
    std::string buf_;
};

}  // namespace jorv::testing
