#pragma once
// How a finished file is shown to the user: opened with its default application, shown selected in the
// file manager, or given to a chosen program. Never through a shell.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace jorv::app::commands {

class Opener {
  public:
    virtual ~Opener() = default;
    // Opens the file or folder with its default application and waits until it was handed over.
    virtual std::expected<void, std::string> open(const std::filesystem::path& path) = 0;
    // Shows the entry selected in a file-manager window.
    virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
    // Starts a program with these arguments (argv[0] is the program) and does not wait for it.
    virtual std::expected<void, std::string> spawn(const std::vector<std::string>& argv) = 0;
};

// The desktop's opener: GIO's default handlers started through the launcher, the freedesktop file
// manager's ShowItems call (its folder opened instead when no file manager answers), and a detached
// start of the program.
std::shared_ptr<Opener> desktop_opener();

}  // namespace jorv::app::commands
