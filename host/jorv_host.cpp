// The native-messaging host the browsers start: framed JSON on stdin and stdout (a 4-byte little-endian
// length, then UTF-8 JSON), relayed line by line to the running program, which it starts in the
// background when none answers.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/json_nesting.hpp"
#include "host/relay_client.hpp"

namespace {

namespace fs = std::filesystem;
using jorv::host::Connection;
using jorv::host::log_line;

constexpr std::size_t kToBrowserLimit = 1024 * 1024;
constexpr std::size_t kFromBrowserLimit = 16 * 1024 * 1024;
constexpr auto kLaunchWindow = std::chrono::seconds(15);

bool read_exact(int fd, char* out, std::size_t n) {
    while (n > 0) {
        auto r = jorv::common::fs::retry([&] { return ::read(fd, out, n); });
        if (r <= 0) return false;
        out += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::string browser_text(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool write_frame(const std::string& json) {
    auto n = static_cast<std::uint32_t>(json.size());
    char head[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                    static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
    std::string frame(head, 4);
    frame += json;
    return jorv::common::fs::write_all(1, frame) == 0;
}

// The browser refuses longer frames; the extension gets an error it can read instead of silence.
bool send_to_browser(const nlohmann::json& message) {
    auto json = browser_text(message);
    if (json.size() <= kToBrowserLimit) return write_frame(json);
    log_line("jorv-host: a message of " + std::to_string(json.size()) + " bytes is too long for the browser");
    nlohmann::json error{{"type", "error"}, {"error", "message-too-large"}};
    if (message.is_object()) {
        if (auto type = message.find("type"); type != message.end() && type->is_string())
            error["for"] = *type;
        if (auto id = message.find("id"); id != message.end()) error["id"] = *id;
    }
    auto text = browser_text(error);
    if (text.size() > kToBrowserLimit) {
        error.erase("id");
        text = browser_text(error);
    }
    return write_frame(text);
}

// Only one host starts the program: the lock is made exclusively, and taken over when a launch that
// made it is older than the launch window.
bool take_launch_lock(const fs::path& lock) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto fd = jorv::common::fs::open_private(lock, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
        if (fd) {
            (void)jorv::common::fs::write_all(fd.get(), std::to_string(::getpid()));
            return true;
        }
        if (errno != EEXIST) return false;
        struct stat st {};
        if (::lstat(lock.c_str(), &st) != 0) continue;
        auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
        if (age < kLaunchWindow) return false;
        // Two hosts can find the same stale lock: each moves it aside under a name of its own, and only the
        // one that moved the stale file itself goes on; one that moved a fresh lock puts it back and gives
        // way.
        auto aside = lock;
        aside += "." + std::to_string(::getpid());
        if (::rename(lock.c_str(), aside.c_str()) != 0) continue;
        struct stat moved {};
        bool stale =
            ::lstat(aside.c_str(), &moved) == 0 && moved.st_ino == st.st_ino && moved.st_dev == st.st_dev;
        if (!stale) (void)::link(aside.c_str(), lock.c_str());
        ::unlink(aside.c_str());
        if (!stale) return false;
    }
    return false;
}

fs::path program_to_start(const std::optional<jorv::host::IpcInfo>& info) {
    if (info && info->exe && !info->exe->empty()) return *info->exe;
    if (auto here = jorv::host::own_folder()) return *here / "jorv";
    return "jorv";
}

void launch(const fs::path& data, const fs::path& file) {
    std::error_code ec;
    fs::create_directories(data, ec);
    if (!take_launch_lock(data / "launch.lock")) {
        log_line("jorv-host: Jorv is being started by another host");
        return;
    }
    auto program = program_to_start(jorv::host::read_ipc_info(file));
    if (auto err = jorv::host::start_detached(program, {"--background"})) {
        log_line("jorv-host: starting " + program.string() + " failed: " + *err);
    } else {
        log_line("jorv-host: started " + program.string());
    }
}

bool connect_or_launch(Connection& relay) {
    const auto data = jorv::host::app_data_dir();
    const auto file = data / "ipc.json";
    auto info = jorv::host::read_ipc_info(file);
    if (info && relay.open(*info)) return true;
    // A program that is there but refused or dropped the connection (busy, or closing) is asked again, not
    // started a second time; one is started only once none is there.
    bool launched = false;
    if (info && jorv::host::program_is_running(*info)) {
        log_line("jorv-host: Jorv did not take the connection; asking again");
    } else {
        launch(data, file);
        launched = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLaunchWindow;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        info = jorv::host::read_ipc_info(file);
        if (info && relay.open(*info)) return true;
        if (!launched && !(info && jorv::host::program_is_running(*info))) {
            launch(data, file);
            launched = true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_IGN);  // a started program is never waited for
    std::string origin = argc > 1 ? argv[1] : "";
    log_line("jorv-host: started by " + (origin.empty() ? std::string("an unknown caller") : origin));

    Connection relay;
    if (!connect_or_launch(relay)) {
        log_line("jorv-host: Jorv did not start in time");
        return 1;
    }

    // Lines from the program go to the browser as they come; its end ends the host.
    std::thread from_program([&relay] {
        while (auto line = relay.next_line()) {
            auto v = jorv::common::json::parse_line(*line);
            if (v.is_discarded()) continue;
            if (!send_to_browser(v)) break;
        }
        log_line("jorv-host: the connection to Jorv ended");
        std::_Exit(0);
    });
    from_program.detach();

    std::string body;
    for (;;) {
        unsigned char head[4];
        if (!read_exact(0, reinterpret_cast<char*>(head), 4)) break;
        std::uint32_t n =
            head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
        if (n > kFromBrowserLimit) {
            log_line("jorv-host: a browser message of " + std::to_string(n) + " bytes is too long");
            break;
        }
        body.resize(n);
        if (!read_exact(0, body.data(), n)) break;
        auto v = jorv::common::json::parse_line(body);
        if (v.is_discarded()) {
            log_line("jorv-host: a browser message that is not JSON was dropped");
            continue;
        }
        if (!relay.write_line(browser_text(v))) break;
    }
    relay.end_writing();
    std::_Exit(0);
}
