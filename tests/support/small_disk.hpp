#pragma once
// A small file system of its own (tmpfs) at a folder, unmounted at the end; mounting needs root.
//
//   jorv::tests::SmallDisk disk(box.path() / "small", 2 * 1024 * 1024);
//   if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
#include <sys/mount.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace jorv::tests {

class SmallDisk {
  public:
    SmallDisk(const std::filesystem::path& at, std::uint64_t bytes) : at_(at) {
        std::filesystem::create_directories(at_);
        mounted_ = ::mount("jorv-test", at_.c_str(), "tmpfs", 0, size_option(bytes).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    bool grow(std::uint64_t bytes) {
        return ::mount("jorv-test", at_.c_str(), "tmpfs", MS_REMOUNT, size_option(bytes).c_str()) == 0;
    }

  private:
    static std::string size_option(std::uint64_t bytes) { return "size=" + std::to_string(bytes); }

    std::filesystem::path at_;
    bool mounted_ = false;
};

}  // namespace jorv::tests
