#pragma once
// The client side of the relay protocol that jorv-host and jorv-safari share: where the running program
// publishes its port and token, an authenticated connection with its line buffer, and starting the
// program in the background.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"

namespace jorv::host {

struct IpcInfo {
    std::uint16_t port = 0;
    std::string token;
    std::optional<std::string> exe;
    std::optional<pid_t> pid;
};

// The program's data folder: $XDG_DATA_HOME/com.jorv.app, else ~/.local/share/com.jorv.app.
std::filesystem::path app_data_dir();
// ipc.json read afresh: absent when missing, not an object, or its port or token are unusable.
std::optional<IpcInfo> read_ipc_info(const std::filesystem::path& file);

// Whether the process ipc.json names is alive and every listener its port could reach is this user's: the
// program is there, even when it refuses or drops a connection.
bool program_is_running(const IpcInfo& info);

// Writes to stderr with the program's name in front; never to stdout, which may carry messages.
void log_line(std::string_view text);

class Connection {
  public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to 127.0.0.1 and authenticates within 5 seconds; closed again on any failure. Nothing is
    // sent unless the process ipc.json names is alive and every listener the connection could reach is
    // this user's: the file outlives the program, and its port can have been taken by someone else.
    bool open(const IpcInfo& info, const std::optional<std::string>& role = std::nullopt);
    bool connected() const { return static_cast<bool>(fd_); }
    void close();

    // One compact JSON line; false (and closed) when the send fails.
    bool write(const nlohmann::json& value);
    bool write_line(std::string_view text);  // the text must not hold a line feed

    // Collects received objects into `into` until `until` holds for one, the time runs out (true) or the
    // connection fails (false). Lines that are not JSON objects are dropped.
    bool read(const std::function<bool(const nlohmann::json&)>& until, double seconds,
              std::vector<nlohmann::json>& into);

    // The next raw line, blocking; none once the stream ended or failed.
    std::optional<std::string> next_line();
    // The write direction ends; the peer sees the end of the stream.
    void end_writing();

  private:
    common::fs::Fd fd_;
    std::string pending_;
};

// Starts the program detached from the caller, with stdio on /dev/null; the error text on failure.
std::optional<std::string> start_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& args);
// The folder of the running executable, if known.
std::optional<std::filesystem::path> own_folder();

}  // namespace jorv::host
