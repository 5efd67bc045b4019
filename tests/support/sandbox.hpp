#pragma once
// A folder of its own for one test (or one server), removed with its contents when it goes out of scope.
//
//   jorv::tests::Sandbox box;                  // under the system's temporary folder
//   jorv::tests::Sandbox shm("/dev/shm");      // on tmpfs
//   auto file = box.write("sub/a.txt", "x");   // creates sub/, gives the file's path
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace jorv::tests {

class Sandbox {
  public:
    explicit Sandbox(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string tmpl = (parent / "jorv-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a folder in " + parent.string());
        path_ = tmpl;
        // Servers started by tests drop to unprivileged users, who must reach the files served from here.
        std::filesystem::permissions(
            path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                       std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                       std::filesystem::perms::others_exec);
    }
    ~Sandbox() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Writes a file below the folder (or at an absolute path), creating its folders; the file's path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
        auto p = path_ / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) throw std::runtime_error("cannot write " + p.string());
        return p;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace jorv::tests
