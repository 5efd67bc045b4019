#pragma once
// A small file system of its own (a tmpfs, which needs root), unmounted at the end, and a filler that keeps
// it full.
//
//   SmallDisk disk(box / "small", 4 << 20);
//   if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
//   DiskFiller fill(box / "small" / "filler");   // full from now on, whatever else gives room back
//   fill.stop();                                  // the filler is gone and its room free
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jorv::tests {

class SmallDisk {
  public:
    SmallDisk(const std::filesystem::path& at, std::uint64_t bytes) : at_(at) {
        std::filesystem::create_directories(at_);
        mounted_ = ::mount("jorv-test", at_.c_str(), "tmpfs", 0, options(bytes).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    bool grow(std::uint64_t bytes) {
        return ::mount("jorv-test", at_.c_str(), "tmpfs", MS_REMOUNT, options(bytes).c_str()) == 0;
    }

  private:
    static std::string options(std::uint64_t bytes) { return "size=" + std::to_string(bytes); }

    std::filesystem::path at_;
    bool mounted_ = false;
};

// Fills the disk of `file` and, on a thread of its own, takes at once whatever room appears on it again,
// until stopped; then the file is removed.
class DiskFiller {
  public:
    explicit DiskFiller(const std::filesystem::path& file) : file_(file) {
        fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        top_up();
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!stop_) {
                lock.unlock();
                top_up();
                lock.lock();
                wake_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stop_; });
            }
        });
    }
    ~DiskFiller() { stop(); }
    DiskFiller(const DiskFiller&) = delete;
    DiskFiller& operator=(const DiskFiller&) = delete;

    bool filled() const { return fd_ >= 0 && full_.load(); }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
            std::error_code ec;
            std::filesystem::remove(file_, ec);
        }
    }

  private:
    // Writes until the disk says it is full, in ever smaller pieces so that no byte of room is left.
    void top_up() {
        static const std::vector<char> zeros(1 << 16, 'x');
        std::size_t piece = zeros.size();
        while (piece > 0) {
            if (::write(fd_, zeros.data(), piece) > 0) continue;
            if (errno != ENOSPC) return;
            full_ = true;
            piece /= 2;
        }
    }

    std::filesystem::path file_;
    int fd_ = -1;
    std::atomic<bool> full_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace jorv::tests
