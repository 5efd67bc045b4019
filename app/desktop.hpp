#pragma once
// The running program above the platform: the wiring of its parts (start-up in startup.cpp, the reactions
// to the engine's events in reactions.cpp), the shell's handlers (windows closing, the session ending, pages
// reporting ready), the command door for pages, hiding to the tray and quitting. The same code runs on the
// GTK platform and headless behind the test bridge.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/bodies.hpp"
#include "app/launch_args.hpp"
#include "app/program_args.hpp"
#include "app/shell/pages.hpp"
#include "app/shell/platform.hpp"
#include "app/single_instance.hpp"
#include "app/start_batch.hpp"
#include "app/windows.hpp"

namespace jorv::core {
class Manager;
class ManagerOpening;
class SecretStore;
class Inner;
class Store;
struct CoreEvent;
struct Failure;
namespace rt {
class Runtime;
}
}  // namespace jorv::core

namespace jorv::app {
namespace tray {
class Tray;
}
namespace clipboard {
class Monitor;
}

// The sound theme's file for a sound kind.
std::string theme_sound(std::string_view kind);
// A failure as the shell's own texts say it: its kind's sentence in the user's language, else its own words.
std::string failure_words(const core::Failure& failure);

class Desktop : public shell::Shell, public commands::ShellOps {
  public:
    struct Options {
        ProgramArgs args;
        shell::Pages pages;
        // "native" (pages in web views get their bootstrap as a user script) or "http" (the bridge).
        std::string transport = "native";
        // Where the engine keeps passwords; none: in memory for this run.
        std::shared_ptr<core::SecretStore> secrets;
        // Runs once the engine holds the data folder, while its list may still be loading (the bridge
        // starts here and writes bridge.json; commands wait for the engine).
        std::function<std::expected<void, std::string>(const std::filesystem::path& data_dir)> after_engine;
        // Runs on the loading thread before the list loads (a test holds the load here).
        std::function<void()> before_load;
    };

    Desktop(shell::Platform& platform, Options options);
    ~Desktop() override;

    // Ends what setup started: the quit's waiter, the pump, the engine, the runtime. After the loop.
    void teardown();
    // The session asks the program to end (SIGTERM): handled on the main thread. Any thread.
    void request_exit();

    // ---- shell::Shell ----------------------------------------------------------------------------
    void on_startup() override;
    void on_second_instance(std::vector<std::string> args, std::string cwd) override;
    bool on_close_requested(std::string_view label) override;
    void on_destroyed(std::string_view label) override;
    bool on_exit_requested() override;
    void on_reopen() override;
    shell::Response page(std::string_view label, std::string_view path) override;
    std::string page_media_sources(std::string_view label) const override;
    void play_request(std::string method, std::string path, std::optional<std::string> range,
                      std::function<void(shell::Response)> done) override;
    void call(std::string_view label, std::string name, std::string body, shell::Reply reply) override;
    void on_page_event(std::string_view label, std::string_view name, std::string payload) override;
    void on_external_link(std::string_view label, std::string url) override;
    void on_menu_action(std::string_view id) override;

    // ---- commands::ShellOps ----------------------------------------------------------------------
    void hide_to_tray() override;
    void release_main_window() override;
    void close_window(std::string label) override;
    void play_sound_file(std::string kind, std::optional<std::string> file) override;
    std::expected<std::string, std::string> read_clipboard_text() override;
    void set_ui_language(std::string code) override;

    // Ends the program after cancelling the downloads (at most 8 s of waiting). Any thread.
    void quit();
    // The page event a pump step handles; public for the pump thread only.
    void on_core_event(const core::CoreEvent& event);

    Windows* windows() { return windows_.get(); }
    const shell::Pages& pages() const { return options_.pages; }
    void set_after_engine(decltype(Options::after_engine) fn) { options_.after_engine = std::move(fn); }
    bool quitting() const { return quitting_.load(); }
    // The program an installed update put in place of this one, once the run has ended for it.
    std::optional<std::filesystem::path> restart_program() const;
    long long since_start() const;

  private:
    struct StartStep;
    // The steps before the list has loaded, or those from "engine ready" on.
    static std::span<const StartStep> start_steps(bool loaded);
    std::expected<void, std::string> setup();
    // The steps that need the whole engine, once its list has loaded; the loop runs meanwhile.
    void finish_start();
    std::expected<void, std::string> run_steps(std::span<const StartStep> steps);
    void start_failed(const std::string& why);
    void start_done();
    // A handler that needs the whole engine, called while the list loads, runs once the start is done.
    bool hold_until_started(std::function<void()> fn);
    // The steps of the start, in their order (startup.cpp).
    std::expected<void, std::string> make_data_folder();
    std::expected<void, std::string> open_log();
    std::expected<void, std::string> hook_crashes();
    std::expected<void, std::string> start_remote_status();
    std::expected<void, std::string> start_usage_statistics();
    std::expected<void, std::string> start_update_checks();
    std::expected<void, std::string> leave_for_running_instance();
    std::expected<void, std::string> announce();
    std::expected<void, std::string> find_programs();
    std::expected<void, std::string> open_engine();
    std::expected<void, std::string> build_shell_state();
    std::expected<void, std::string> start_loading();
    std::expected<void, std::string> open_main_window();
    std::expected<void, std::string> await_engine();
    std::expected<void, std::string> start_event_pump();
    std::expected<void, std::string> choose_language();
    std::expected<void, std::string> install_menus_and_tray();
    std::expected<void, std::string> register_with_desktop();
    std::expected<void, std::string> start_integration();
    std::expected<void, std::string> start_clipboard_monitor();
    std::expected<void, std::string> start_selftest();
    std::expected<void, std::string> take_launch_arguments();
    std::expected<void, std::string> announce_finished();
    void open_command_door();
    // The call as it arrived, kept until the engine is ready.
    struct HeldCall {
        std::string label, name, body;
        shell::Reply reply;
    };

    void open_later(std::string kind, std::uint64_t id);
    // The download whose window showed its batch ended or went: the next still running gets it.
    void pass_progress_window(std::uint64_t id);
    void on_started(std::uint64_t id, bool show_progress, std::uint64_t batch);
    void on_completed(std::uint64_t id, bool show_window);
    void on_failed(std::uint64_t id, const core::Failure& error);
    void play_event_sound(std::string_view kind);
    void notify(std::string title, std::string body);
    // The notification of the store's saving failing or working again; its toast is the page event's.
    void notify_saving(const core::CoreEvent& event);
    void open_address(const std::string& url);
    void quit_now();
    void make_updater();

    shell::Platform& platform_;
    Options options_;
    std::chrono::steady_clock::time_point started_;
    std::filesystem::path data_dir_;
    int log_fd_ = -1;
    std::optional<std::filesystem::path> host_program_, extension_dir_, exe_path_;
    std::shared_ptr<core::rt::Runtime> runtime_;
    // Between open_engine and await_engine: the engine's first half, then its list loading.
    std::unique_ptr<core::ManagerOpening> opening_;
    std::future<std::unique_ptr<core::Manager>> loading_;
    std::weak_ptr<core::Store> store_;
    std::string start_theme_;
    bool start_minimized_ = false;
    std::unique_ptr<core::Manager> manager_;
    std::shared_ptr<core::Inner> inner_;
    std::shared_ptr<Windows> windows_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
    std::shared_ptr<updater::Updater> updater_;
    mutable std::mutex restart_mutex_;
    std::optional<std::filesystem::path> restart_program_;
    // Commands that arrive before the engine is ready wait here; the door opens once, and closes for
    // good at teardown (any thread).
    enum class Door { Waiting, Open, Closed };
    mutable std::mutex door_mutex_;
    Door door_ = Door::Waiting;
    std::vector<HeldCall> held_calls_;
    std::unique_ptr<tray::Tray> tray_;
    std::unique_ptr<clipboard::Monitor> clipboard_;
    std::thread pump_;
    std::atomic<bool> pump_stop_{false};
    std::thread quitter_;
    std::atomic<bool> quitting_{false};
    bool sleep_inhibited_ = false;  // main thread
    StartBatch start_batch_;        // the pump thread
    // Main thread: true from setup until the steps after the list's load have run.
    bool starting_ = false;
    bool exit_held_ = false;
    std::vector<std::function<void()>> held_handlers_;
    // Gone with the program: a load that ends after it posts nothing that reaches it.
    std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

}  // namespace jorv::app
