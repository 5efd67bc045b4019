#pragma once
// File-system helpers every layer shares: a descriptor owner, retrying system calls interrupted by a
// signal, the system's error texts, files and folders only the user may reach, and the wall clock.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace jorv::common::fs {

// Owns a file descriptor and closes it once.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;
    // Closes now: 0, or the error close reported (which for a written file may be a lost write).
    int close() noexcept;

  private:
    int fd_ = -1;
};

// Calls `call` again while it fails with EINTR; returns its last result.
template <class Call>
auto retry(Call&& call) {
    for (;;) {
        auto r = call();
        if (!(r < 0 && errno == EINTR)) return r;
    }
}

// Writes all of `bytes`: 0, or the error (EIO for a write that took nothing).
int write_all(int fd, std::string_view bytes);

// The system's description of an error number.
std::string error_text(int err);
// "<description> (os error <n>)".
std::string os_error_text(int err);

// Opens `path` with `flags` (O_CLOEXEC added), creating it with mode 0600 when O_CREAT is among them.
// An empty Fd with errno set on failure.
Fd open_private(const std::filesystem::path& path, int flags);
// Creates one folder with mode 0700: 0 when made or already there, else the error.
int make_private_dir(const std::filesystem::path& dir);

// Milliseconds since the Unix epoch; 0 for a clock before the epoch.
std::int64_t now_ms();

}  // namespace jorv::common::fs
