/*
 * Wraps POSIX calls so that their failures come back as error numbers, or as an empty Fd with
 * errno left set, rather than as exceptions.
 */
#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace jorv::common::fs {

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int Fd::close() noexcept {
    if (fd_ < 0) return 0;
    // No retry on EINTR: Linux has released the descriptor either way.
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) {
    // A write may take only part of the bytes, so each pass drops what was taken and offers the
    // rest; after a failure midway the earlier part stays written.
    while (!bytes.empty()) {
        auto n = retry([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string error_text(int err) {
    char buf[256];
    // The GNU strerror_r returns the text and may leave buf unused, so the return value is what
    // counts.
    return ::strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(int err) {
    return error_text(err) + " (os error " + std::to_string(err) + ")";
}

Fd open_private(const std::filesystem::path& path, int flags) {
    return Fd(retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, 0600); }));
}

int make_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return 0;
}

std::int64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace jorv::common::fs
