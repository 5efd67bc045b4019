#pragma once
// The program's side of self-update: the build's key, one check of the feed, the found update, the
// announcement of a new version, the background checks, and the installation (download, signature,
// staging, swap) with its progress, cancel and stall watchdog.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/updater/fetch.hpp"
#include "app/updater/release.hpp"
#include "core/failure.hpp"

namespace jorv::app::updater {

// What an announcement and an installation need of the running program.
struct Shell {
    std::function<void(std::string name, std::string payload)> emit_to_main;
    std::function<void()> show_main;
    std::function<void(std::string title, std::string body)> notify;
    // The page event "update-progress".
    std::function<void(std::string payload)> progress;
    std::function<bool()> checks_enabled;  // the setting checkForUpdates
    // The settings' proxy and the store of its password, read afresh for every request.
    std::function<Network()> network;
    // Stops the engine's runs for the restart and waits (at most 8 s) for them to end.
    std::function<void()> stop_engine;
    // Undoes stop_engine after a failed swap.
    std::function<void()> resume_engine;
    // Saves the main window's frame, leaves the event loop and starts `program` in place of this one.
    std::function<void(std::filesystem::path program)> restart;
};

// The updater's readings of time, which a test moves: the wall clock of the announce-once memory and of
// the background checks' interval, the steady clock of the progress spacing and the stall watchdog.
struct Clocks {
    std::function<std::chrono::system_clock::time_point()> wall = [] {
        return std::chrono::system_clock::now();
    };
    std::function<std::chrono::steady_clock::time_point()> steady = [] {
        return std::chrono::steady_clock::now();
    };
};

class Updater {
  public:
    Updater(std::string current_version, std::filesystem::path data_dir, std::filesystem::path program,
            Shell shell, Clocks clocks = {});
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    bool has_update_key() const;
    // Blocking: one check of the feed (at most 30 s); nothing when the program is up to date.
    std::expected<std::optional<nlohmann::ordered_json>, std::string> check_now();
    // check_for_update: a check that also counts as the announcement of what it found.
    std::expected<std::optional<nlohmann::ordered_json>, std::string> check_for_update();
    std::optional<nlohmann::ordered_json> pending() const;
    // True when a running download was told to stop.
    bool cancel();
    // Blocking; the failure (of the kind Cancelled when cancelled), or an empty one once the program is
    // ending for the new version.
    core::Failure install();
    void announce(const nlohmann::ordered_json& info);
    // Starts the background checks (first after 20 s, then every 600 s when 3,600 s have passed).
    void start_background_checks();

  private:
    core::Failure install_found(const Release& release);
    std::expected<std::filesystem::path, std::string> download(const Release& release);
    void background(std::stop_token stop);
    Network network() const;

    std::string current_;
    std::filesystem::path data_dir_;
    std::filesystem::path program_;
    Shell shell_;
    Clocks clocks_;

    mutable std::mutex found_mutex_;
    std::optional<Release> found_;
    std::mutex announced_mutex_;
    std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> announced_;
    std::mutex cancel_mutex_;
    bool cancellable_ = false;
    std::atomic<bool> cancel_requested_{false};
    std::atomic<bool> installing_{false};

    std::mutex sleep_mutex_;
    std::condition_variable_any sleep_;
    std::jthread background_;
};

}  // namespace jorv::app::updater
