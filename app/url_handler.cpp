#include "app/url_handler.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <glib.h>

#include "app/desktop_entry.hpp"
#include "common/log.hpp"

namespace jorv::app::url_handler {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMime = "x-scheme-handler/jorv";

// Runs a program with an argument vector (no shell) and waits for it; its standard output on success.
std::expected<std::string, std::string> run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                      &status, &error)) {
        std::string text = error->message;
        g_error_free(error);
        return std::unexpected(text);
    }
    std::string stdout_text = out ? out : "", stderr_text = err ? err : "";
    g_free(out);
    g_free(err);
    if (!g_spawn_check_wait_status(status, &error)) {
        std::string text = args[0] + ": " + (stderr_text.empty() ? error->message : stderr_text);
        g_error_free(error);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return std::unexpected(text);
    }
    return stdout_text;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

fs::path handler_file() {
    auto base = desktop_entry::data_home();
    return base.empty() ? fs::path() : base / "applications" / "com.jorv.app.desktop";
}

std::expected<void, std::string> register_handler(const fs::path& file, const fs::path& program) {
    if (file.empty()) return std::unexpected(std::string("no data folder (HOME is not set)"));
    if (program.empty()) return std::unexpected(std::string("the program's own path is unknown"));
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Jorv\n"
        "Comment=Download manager\n"
        "Exec=" +
        desktop_entry::exec_line({program.string()}, {"%u"}) +
        "\n"
        "Icon=com.jorv.app\n"
        "Terminal=false\n"
        "Categories=Network;FileTransfer;\n"
        "MimeType=" +
        kMime +
        ";\n"
        "NoDisplay=true\n";
    bool changed = read_all(file) != text;
    if (changed)
        if (auto w = desktop_entry::write_file(file, text); !w) return std::unexpected(w.error());
    if (!changed) {
        auto current = run({"xdg-mime", "query", "default", kMime});
        if (current && current->starts_with(file.filename().string())) return {};
    }
    if (auto set = run({"xdg-mime", "default", file.filename().string(), kMime}); !set)
        return std::unexpected(set.error());
    return {};
}

void register_in_background() {
    auto file = handler_file();
    auto program = desktop_entry::own_executable();
    std::thread([file, program] {
        if (auto r = register_handler(file, program); !r)
            common::log::get("deep_link").warn("cannot register the jorv: link handler: {}", r.error());
    }).detach();
}

}  // namespace jorv::app::url_handler
