/*
 * Writes calls as JSON lines to the child's stdin while a reader thread sorts what comes back into
 * queues that waiting callers search under one mutex. Entries stay in the queues, so a wait also
 * finds what arrived before it began. A wait that runs out gives a null value, not an exception.
 * The child is reaped once, by finish, kill_hard or the destructor, which kills it if it still
 * runs.
 */
#pragma once
// jorv-cmd as a child of the test: a real process on a data folder, with its three pipes; its stdout is
// split into answers (by id) and events.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace jorv::tests {

inline const std::string kTool = std::string(JORV_BINARY_DIR) + "/bin/jorv-cmd";

class JorvCmd {
  public:
    // `extra`: more arguments after `--data DIR`, such as `--test-services FILE`.
    explicit JorvCmd(const std::filesystem::path& data, const std::vector<std::string>& extra = {}) {
        int in[2], out[2], err[2];
        if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        // Runs after the dup2 actions and drops all six original ends in the child. If the child
        // kept in[1], its own stdin would never reach end of file when finish closes the parent's
        // end.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            posix_spawn_file_actions_addclose(&fa, fd);
        std::string d = data.string();
        std::vector<const char*> argv{kTool.c_str(), "--data", d.c_str()};
        for (const auto& a : extra) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        // A home of its own beside the data folder: the default folders (downloads, categories) must
        // never be the machine's real ones, which other programs and tests may fill.
        auto home = data.parent_path() / "home";
        // Data folders with the same parent share this home.
        std::filesystem::create_directories(home);
        std::vector<std::string> vars{"HOME=" + home.string(),
                                      "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                      "XDG_DATA_HOME=" + (home / ".local/share").string()};
        // The rest of the environment is passed on, so a variable the test sets beforehand reaches
        // the child; the three above are skipped to avoid duplicate entries.
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (!v.starts_with("HOME=") && !v.starts_with("XDG_CONFIG_HOME=") &&
                !v.starts_with("XDG_DATA_HOME="))
                vars.emplace_back(v);
        }
        // Pointers are taken only once vars is complete, since growing it could move the strings.
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, kTool.c_str(), &fa, nullptr, const_cast<char**>(argv.data()), envp.data()) !=
            0)
            throw std::runtime_error("spawn jorv-cmd");
        posix_spawn_file_actions_destroy(&fa);
        // The parent lets go of the child's ends. With out[1] still open here, read_lines would
        // get no end of file after the child's exit and the join in the destructor would hang.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        reader_ = std::thread([this] { read_lines(); });
    }
    ~JorvCmd() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // The kill comes before the join because the reader blocks in read until the child's
        // stdout closes, and out_ stays open until the reader is done with it.
        if (reader_.joinable()) reader_.join();
        close(out_);
        close(err_);
    }

    void send(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }

    // Sends a call and waits for its answer line.
    nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        int id = next_id_++;
        send(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
        return answer(id);
    }
    // The id is JSON, so a test can send a line with an id of its own choosing and wait for it
    // here.
    nlohmann::json answer(const nlohmann::json& id, std::chrono::seconds wait = std::chrono::seconds(30)) {
        std::unique_lock lock(m_);
        nlohmann::json found;
        cv_.wait_for(lock, wait, [&] {
            for (auto& l : answers_) {
                if (l["id"] == id) {
                    found = l;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The first event (from the start of the run) with this name whose payload passes the test.
    nlohmann::json event(const std::string& name, const std::function<bool(const nlohmann::json&)>& test,
                         std::chrono::seconds wait = std::chrono::seconds(60)) {
        std::unique_lock lock(m_);
        nlohmann::json found;
        // The test runs with m_ held, so it must not call back into events, raw_lines or the
        // waiting methods. Each wake-up searches from the first event again, so it may see the
        // same payload many times.
        cv_.wait_for(lock, wait, [&] {
            for (auto& e : events_) {
                if (e["event"] == name && test(e["payload"])) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<nlohmann::json> events() {
        std::lock_guard lock(m_);
        return {events_.begin(), events_.end()};
    }
    std::vector<std::string> raw_lines() {
        std::lock_guard lock(m_);
        return raw_;
    }

    // Closes stdin and waits for the exit status.
    int finish(std::chrono::seconds wait = std::chrono::seconds(30)) {
        // End of input is the child's cue to leave. in_ becomes -1 so that the destructor does not
        // close the descriptor again.
        close(in_);
        in_ = -1;
        auto until = std::chrono::steady_clock::now() + wait;
        int status = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Keeps the destructor from signalling a pid that is already reaped and may belong
                // to another process. A child ended by a signal gives -1; one not reaped in time
                // gives -2 and is left to the destructor.
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -2;
    }
    // Ends the process as a crash would: no clean-up of its own.
    void kill_hard() {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        exited_ = true;
    }
    std::string stderr_text() {
        std::string s;
        char buf[4096];
        pollfd p{err_, POLLIN, 0};
        // A zero timeout takes only what is waiting now, so a running child does not block this.
        // Text is handed out once; a later call gives what came after.
        while (poll(&p, 1, 0) > 0) {
            ssize_t n = read(err_, buf, sizeof buf);
            if (n <= 0) break;
            s.append(buf, static_cast<std::size_t>(n));
        }
        return s;
    }

  private:
    void read_lines() {
        std::string pending;
        char buf[65536];
        for (;;) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t at;
            // One read may hold several lines or part of one: after {"id":1}, a newline and {"ev,
            // the first is filed and {"ev waits in pending for the rest.
            while ((at = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, at);
                pending.erase(0, at + 1);
                std::lock_guard lock(m_);
                raw_.push_back(line);
                nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
                if (j.is_object() && j.contains("event"))
                    events_.push_back(j);
                else
                    answers_.push_back(j);
                cv_.notify_all();
            }
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool exited_ = false;
    int next_id_ = 1;
    std::thread reader_;
    // Guards answers_, events_ and raw_, which the reader thread fills while the test reads them.
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<nlohmann::json> answers_, events_;
    std::vector<std::string> raw_;
};

}  // namespace jorv::tests
