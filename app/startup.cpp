// The program's start, once, on the main thread before the loop handles anything: a fixed order of named
// steps. A step that fails ends the start with its error; the steps after it do not run.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <thread>

#include "app/clipboard_monitor.hpp"
#include "app/commands/opener.hpp"
#include "app/crash_hook.hpp"
#include "app/desktop.hpp"
#include "app/i18n.hpp"
#include "app/integration_setup.hpp"
#include "app/login_item.hpp"
#include "app/outside_services.hpp"
#include "app/selftest.hpp"
#include "app/single_instance.hpp"
#include "app/tray.hpp"
#include "app/updater/updater.hpp"
#include "app/url_handler.hpp"
#include "app/version.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "core/manager/manager.hpp"
#include "core/play/hub.hpp"
#include "core/relay/hub.hpp"
#include "core/rt.hpp"
#include "core/secrets.hpp"
#include "core/services.hpp"
#include "grabber/crawl.hpp"
#include "media/media_task.hpp"

namespace jorv::app {
namespace {

using namespace std::chrono_literals;

auto& log() {
    return common::log::get("jorv");
}

const std::string_view kVersion = program_version();
constexpr int kEngineRetries = 20;
constexpr auto kEngineRetryWait = 250ms;
// The source tree's built extension, for a program run from its build folder.
constexpr std::string_view kDevExtension = JORV_DEV_EXTENSION_DIR;

// The process ends here, quietly: another program has the data folder.
[[noreturn]] void leave(std::string_view why) {
    log().info("{}", why);
    common::log::get("jorv").flush();
    std::_Exit(0);
}

}  // namespace

struct Desktop::StartStep {
    std::string_view name;
    std::expected<void, std::string> (Desktop::*run)();
};

void Desktop::on_startup() {
    starting_ = true;
    if (auto r = setup(); !r) start_failed(r.error());
}

std::span<const Desktop::StartStep> Desktop::start_steps(bool loaded) {
    // The page events "jorv-ready" and "jorv-csp-violation" need no step: on_page_event takes them.
    // The engine opens first (the data folder held, the settings read); its list then loads while the
    // main window and its web processes start, and the steps from "engine ready" on have the whole engine.
    static constexpr std::array<StartStep, 23> kSteps{{
        {"data folder", &Desktop::make_data_folder},
        {"log", &Desktop::open_log},
        {"crash hook", &Desktop::hook_crashes},
        {"single instance", &Desktop::leave_for_running_instance},
        {"announce", &Desktop::announce},
        {"host program and extension", &Desktop::find_programs},
        {"engine", &Desktop::open_engine},
        {"shell state", &Desktop::build_shell_state},
        {"engine load", &Desktop::start_loading},
        {"main window", &Desktop::open_main_window},
        {"engine ready", &Desktop::await_engine},
        {"event pump", &Desktop::start_event_pump},
        {"language", &Desktop::choose_language},
        {"menus and tray", &Desktop::install_menus_and_tray},
        {"login item and links", &Desktop::register_with_desktop},
        {"browser integration", &Desktop::start_integration},
        {"clipboard monitor", &Desktop::start_clipboard_monitor},
        {"remote status", &Desktop::start_remote_status},
        {"usage statistics", &Desktop::start_usage_statistics},
        {"update checks", &Desktop::start_update_checks},
        {"self-test", &Desktop::start_selftest},
        {"launch arguments", &Desktop::take_launch_arguments},
        {"finished", &Desktop::announce_finished},
    }};
    static const auto kLoadedFrom =
        std::ranges::find(kSteps, "engine ready", &StartStep::name) - kSteps.begin();
    std::span<const StartStep> steps(kSteps);
    return loaded ? steps.subspan(kLoadedFrom) : steps.first(kLoadedFrom);
}

// The main loop runs while the list loads (the window and its web processes need it); the loading thread
// posts finish_start once the engine is ready.
std::expected<void, std::string> Desktop::setup() {
    if (auto r = run_steps(start_steps(false)); !r) return r;
    if (!loading_.valid()) finish_start();
    return {};
}

void Desktop::finish_start() {
    if (!starting_) return;
    if (auto r = run_steps(start_steps(true)); !r) return start_failed(r.error());
    start_done();
}

std::expected<void, std::string> Desktop::run_steps(std::span<const StartStep> steps) {
    for (const auto& step : steps)
        if (auto r = (this->*step.run)(); !r) {
            log().debug("startup: step {} failed", step.name);
            // A failure after the engine opened leaves the program running with the engine started.
            if (opening_ || loading_.valid()) (void)start_loading(), (void)await_engine();
            return r;
        }
    return {};
}

void Desktop::start_failed(const std::string& why) {
    log().error("Jorv cannot start: {}", why);
    platform_.message_box("Jorv", "Jorv cannot start:\n\n" + why);
    start_done();
}

// What arrived during the start is handled now, in its order; a request to end comes last.
void Desktop::start_done() {
    starting_ = false;
    for (auto& fn : std::exchange(held_handlers_, {})) fn();
    if (std::exchange(exit_held_, false)) request_exit();
}

bool Desktop::hold_until_started(std::function<void()> fn) {
    if (!starting_) return false;
    held_handlers_.push_back(std::move(fn));
    return true;
}

// Private to the user: it holds the database, tokens and cookies.
std::expected<void, std::string> Desktop::make_data_folder() {
    auto dir = app_data_dir();
    if (!dir) return std::unexpected(std::string("no home folder for the data folder"));
    data_dir_ = *dir;
    std::error_code ec;
    std::filesystem::create_directories(data_dir_, ec);
    if (ec) return std::unexpected(data_dir_.string() + ": " + ec.message());
    ::chmod(data_dir_.c_str(), 0700);
    std::filesystem::create_directories(data_dir_ / "logs", ec);
    return {};
}

// 0600 like every file that may hold an address.
std::expected<void, std::string> Desktop::open_log() {
    auto log_path = data_dir_ / "logs" / "jorv.log";
    // Never closed: the crash hook writes to it until the end.
    log_fd_ = common::fs::open_private(log_path, O_WRONLY | O_CREAT | O_APPEND).release();
    if (log_fd_ >= 0) ::fchmod(log_fd_, 0600);
    const char* filter = std::getenv("JORV_LOG");
    common::log::init(filter && *filter ? filter : "info", log_fd_ >= 0 ? log_path.string() : std::string());
    return {};
}

std::expected<void, std::string> Desktop::hook_crashes() {
    install_crash_hook(log_fd_, data_dir_, std::string(kVersion));
    return {};
}

// Started hidden, a running program announced in ipc.json ends this one.
std::expected<void, std::string> Desktop::leave_for_running_instance() {
    if (options_.args.launch.hidden && other_instance_answers(data_dir_))
        leave("another Jorv instance is running; exiting");
    return {};
}

std::expected<void, std::string> Desktop::announce() {
    log().info("Jorv {} starting, data in {}", kVersion, data_dir_.string());
    // Such a program serves pages and tools from wherever its command line says: never one for users.
    if (options_.args.test_build)
        log().warn("this is a test build: it takes the switches --pages, --locales and --test-services");
    log().debug("startup: setup entered at {} ms", since_start());
    return {};
}

// The host program the browsers' manifests name, and the application's unpacked extension.
std::expected<void, std::string> Desktop::find_programs() {
    std::error_code exe_ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_ec);
    if (!exe_ec && exe.has_parent_path()) {
        exe_path_ = exe;
        host_program_ = host_program_path(exe.parent_path(), data_dir_);
        extension_dir_ = extension_folder(exe.parent_path().parent_path() / "share" / "jorv", kDevExtension);
    } else {
        extension_dir_ = extension_folder({}, kDevExtension);
    }
    return {};
}

std::expected<void, std::string> Desktop::open_engine() {
    runtime_ = core::rt::Runtime::create();
    core::rt::EnterGuard entered(runtime_);
    core::rt::init();
    for (int attempt = 0;; ++attempt) {
        core::ManagerOptions options;
        options.data_dir = data_dir_;
        options.version = std::string(kVersion);
        options.secrets = options_.secrets;
        if (!options.secrets) options.secrets = std::make_shared<core::MemorySecretStore>();
        options.host_program = host_program_;
        options.extension_dir = extension_dir_;
        options.exe_path = exe_path_;
        options.relay = std::make_shared<core::IpcHub>();
        options.play = std::make_shared<core::PlayHub>();
        options.grabber_crawl = std::make_shared<grabber::crawl::Crawl>();
        options.media = std::make_shared<media::Seam>();
        options.take_lock = true;
        auto opening = core::Manager::open(std::move(options));
        if (opening) {
            store_ = opening->store();
            start_theme_ = opening->settings().theme;
            start_minimized_ = opening->settings().start_minimized;
            opening_ = std::make_unique<core::ManagerOpening>(std::move(*opening));
            return {};
        }
        if (!opening.error().already_running()) return std::unexpected(opening.error().text);
        if (attempt >= kEngineRetries) leave("another Jorv instance owns the data folder; exiting");
        std::this_thread::sleep_for(kEngineRetryWait);
    }
}

// The windows, and whatever needs only the data folder (the test bridge). Commands wait for the engine.
std::expected<void, std::string> Desktop::build_shell_state() {
    Windows::Hooks hooks;
    hooks.theme = [this] {
        if (inner_) return inner_->settings().theme;
        return start_theme_;
    };
    hooks.load = [store = store_](std::string_view key) -> std::optional<std::string> {
        auto s = store.lock();
        if (!s) return std::nullopt;
        return s->get_kv(key);
    };
    hooks.save = [store = store_](std::string_view key, std::string_view value) {
        if (auto s = store.lock()) s->set_kv(key, value);
    };
    hooks.cancel_offer = [this](std::uint64_t id) {
        if (inner_) inner_->pending().cancel_pending(id);
    };
    hooks.cancel_links = [this](std::uint64_t id) {
        if (inner_) inner_->pending().cancel_pending_links(id);
    };
    hooks.play_close = [this](std::uint64_t id) {
        if (inner_) inner_->play_close(id);
    };
    if (options_.transport == "native")
        hooks.bootstrap = [](const std::string& label) {
            return shell::bootstrap_script({label, "native", {}});
        };
    hooks.since_start = [this] { return since_start(); };
    windows_ = std::make_shared<Windows>(platform_, std::move(hooks));
    // Read while the store is free: the list's load holds it until the engine is ready.
    windows_->prefetch_main_frame();
    if (options_.after_engine)
        if (auto r = options_.after_engine(data_dir_); !r) return r;
    return {};
}

// The downloads and queues load on a thread of their own; the page's first commands wait for them.
std::expected<void, std::string> Desktop::start_loading() {
    if (!opening_) return {};
    loading_ = std::async(std::launch::async, [this, runtime = runtime_, opening = std::move(*opening_),
                                               before = options_.before_load]() mutable {
        // Posted however the load ends: the main thread takes its outcome, unless the program is gone.
        struct Done {
            Desktop* self;
            std::weak_ptr<void> alive;
            ~Done() {
                self->platform_.post([desktop = self, alive = alive] {
                    if (alive.lock()) desktop->finish_start();
                });
            }
        } done{this, alive_};
        core::rt::EnterGuard entered(runtime);
        if (before) before();
        return std::make_unique<core::Manager>(core::Manager::load(std::move(opening)));
    });
    opening_.reset();
    return {};
}

std::expected<void, std::string> Desktop::open_main_window() {
    if (options_.args.launch.hidden || start_minimized_) return {};
    if (auto r = windows_->create_main(); !r) return r;
    log().debug("startup: main window created at {} ms", since_start());
    return {};
}

std::expected<void, std::string> Desktop::await_engine() {
    if (!loading_.valid()) return {};
    manager_ = loading_.get();
    inner_ = manager_->inner();
    log().debug("startup: manager open at {} ms", since_start());
    open_command_door();
    return {};
}

std::expected<void, std::string> Desktop::start_event_pump() {
    auto events = std::make_shared<core::EventReceiver>(manager_->take_events());
    pump_ = std::thread([this, events] {
        while (!pump_stop_.load()) {
            auto e = events->recv_for(100ms);
            if (!e) {
                if (!events->valid()) break;
                continue;
            }
            on_core_event(*e);
        }
    });
    return {};
}

// The interface language of the shell's own texts, told to the engine.
std::expected<void, std::string> Desktop::choose_language() {
    auto setting = inner_->settings().language;
    std::string language = i18n::set_language(i18n::resolve_language(setting));
    inner_->set_ui_language(language);
    log().debug("startup: interface language {} (setting {})", language, setting);
    return {};
}

// On the desktop only; the headless program has the tray's state without its icon.
std::expected<void, std::string> Desktop::install_menus_and_tray() {
    tray::Tray::Ops ops;
    ops.show_main = [this] {
        if (windows_) windows_->show_main_now();
    };
    ops.quit = [this] { quit(); };
    ops.hide_to_tray = [this] { hide_to_tray(); };
    ops.to_main_page = [this](std::string payload) {
        if (windows_) windows_->emit_to_main("menu-action", std::move(payload));
    };
    tray_ = std::make_unique<tray::Tray>(platform_, inner_, std::move(ops));
    if (options_.transport == "native") {
        if (auto r = tray_->install(); !r) return r;
        log().debug("startup: menus and tray at {} ms", since_start());
    }
    return {};
}

// Start at login, then the tray's marks; the handler of jorv: links (a link to the running program arrives
// as a second launch). The headless program registers nothing with the desktop.
std::expected<void, std::string> Desktop::register_with_desktop() {
    if (options_.transport == "native") {
        login_item::apply();
        url_handler::register_in_background();
    }
    tray_->refresh();
    return {};
}

// The extension copy and the browsers' host manifests, off the main thread.
std::expected<void, std::string> Desktop::start_integration() {
    start_integration_thread(inner_, started_);
    return {};
}

std::expected<void, std::string> Desktop::start_clipboard_monitor() {
    clipboard_ = std::make_unique<clipboard::Monitor>(platform_, inner_);
    clipboard_->start();
    return {};
}

std::expected<void, std::string> Desktop::start_remote_status() {
    app::start_remote_status(*inner_);
    return {};
}

std::expected<void, std::string> Desktop::start_usage_statistics() {
    app::start_usage_statistics(*inner_);
    return {};
}

// The engine's runs stop for the restart and, should the swap fail, go on again; the restart itself
// happens after the event loop has ended (main).
void Desktop::make_updater() {
    updater::Shell shell;
    shell.emit_to_main = [this](std::string name, std::string payload) {
        if (windows_) windows_->emit_to_main(std::move(name), std::move(payload));
    };
    shell.show_main = [this] {
        if (windows_) windows_->show_main();
    };
    shell.notify = [this](std::string title, std::string body) { notify(std::move(title), std::move(body)); };
    shell.progress = [this](std::string payload) {
        if (windows_) windows_->emit_all("update-progress", std::move(payload));
    };
    shell.checks_enabled = [this] { return inner_->settings().check_for_updates; };
    shell.network = [this] { return updater::Network{inner_->settings().proxy, inner_}; };
    shell.stop_engine = [this] {
        inner_->shutdown_for_restart();
        auto end = std::chrono::steady_clock::now() + core::services::scaled(std::chrono::seconds(8));
        while (inner_->active_count() > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    shell.resume_engine = [this] { inner_->resume_after_restart(); };
    shell.restart = [this](std::filesystem::path program) {
        {
            std::lock_guard lock(restart_mutex_);
            restart_program_ = std::move(program);
        }
        quitting_.store(true);
        platform_.post([this] {
            if (windows_) windows_->save_main_frame();
            platform_.quit(0);
        });
    };
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    updater_ = std::make_shared<updater::Updater>(std::string(kVersion), data_dir_, self, std::move(shell));
}

std::optional<std::filesystem::path> Desktop::restart_program() const {
    std::lock_guard lock(restart_mutex_);
    return restart_program_;
}

std::expected<void, std::string> Desktop::start_update_checks() {
    if (!updater_->has_update_key()) {
        log().info("updater: no plugins.updater.pubkey in this build; automatic checks are off");
        return {};
    }
    updater_->start_background_checks();
    return {};
}

// A folder that cannot be made is left to fail the self-test's own writes; the page asks for the folder
// first and stops at a refused one.
std::expected<void, std::string> Desktop::start_selftest() {
    auto value = selftest_value();
    if (!value) return {};
    auto dir = prepare_selftest_folder(selftest_folder(*value));
    if (dir.refused || dir.failed) log().warn("{}", dir.refused ? *dir.refused : *dir.failed);
    if (auto opened = windows_->open_selftest_now(*value); !opened)
        log().warn("self-test window: {}", opened.error());
    return {};
}

std::expected<void, std::string> Desktop::take_launch_arguments() {
    add_from_args(*inner_, options_.args.launch, core::PendingSource::Cli);
    return {};
}

std::expected<void, std::string> Desktop::announce_finished() {
    log().debug("startup: setup finished at {} ms", since_start());
    return {};
}

}  // namespace jorv::app
