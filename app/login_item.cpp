/*
 * Writes a desktop entry into the user's autostart folder so that the session starts the program
 * in the background. apply works out both paths, hands them to apply_at and logs the error that
 * comes back.
 */
#include "app/login_item.hpp"

#include "app/desktop_entry.hpp"
#include "common/log.hpp"

namespace jorv::app::login_item {
namespace fs = std::filesystem;

fs::path autostart_file() {
    auto base = desktop_entry::config_home();
    // The empty path is passed on as it is; apply_at turns it into an error.
    return base.empty() ? fs::path() : base / "autostart" / "com.jorv.app.desktop";
}

std::expected<bool, std::string> apply_at(const fs::path& file, const fs::path& program) {
    if (file.empty()) return std::unexpected(std::string("no configuration folder (HOME is not set)"));
    // symlink_status looks at the link itself, so a dangling symbolic link counts as an entry too.
    std::error_code ec;
    // Any entry in place counts, including one the user turned off with Hidden=true or
    // X-GNOME-Autostart-enabled=false: rewriting it would undo the user's choice at every start.
    if (fs::exists(fs::symlink_status(file, ec))) return false;
    // Tested after the existing entry, so an unknown program path matters only when there is
    // something to write.
    if (program.empty()) return std::unexpected(std::string("the program's own path is unknown"));
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Jorv\n"
        "Comment=Jorv download manager\n"
        "Exec=" +
        desktop_entry::exec_line({program.string(), "--background"}) +
        "\n"
        "Icon=com.jorv.app\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    if (auto written = desktop_entry::write_file(file, text); !written)
        return std::unexpected(written.error());
    return true;
}

void apply() {
    if (auto r = apply_at(autostart_file(), desktop_entry::own_executable()); !r)
        common::log::get("login_item").warn("cannot turn on launch at login: {}", r.error());
}

}  // namespace jorv::app::login_item
