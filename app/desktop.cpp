/*
 * Runs the shell side of the program: it takes what pages, the tray and the session ask for and
 * hands it to the engine, the windows and the platform. A page's call is held until
 * open_command_door has bound the commands, then goes to the dispatcher, and its answer is brought
 * back to the main thread. The door's state is shared between threads under door_mutex_. Quitting
 * waits for the downloads on a thread of its own while the loop runs on, and teardown joins the
 * threads before it drops the objects they use.
 */
#include "app/desktop.hpp"

#include <thread>

#include "app/clipboard_monitor.hpp"
#include "app/commands/opener.hpp"
#include "app/i18n.hpp"
#include "app/shell/main_thread.hpp"
#include "app/tray.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/manager/inner.hpp"
#include "core/manager/manager.hpp"
#include "core/play/hub.hpp"
#include "core/play/server.hpp"
#include "core/rt.hpp"

namespace jorv::app {
namespace {

using namespace std::chrono_literals;

auto& desktop_log() {
    return common::log::get("jorv");
}

// The longest a quit waits for the downloads, and the pause between two looks at their count:
// about 160 looks at most.
constexpr auto kQuitWait = 8s;
constexpr auto kQuitLook = 50ms;

}  // namespace

Desktop::Desktop(shell::Platform& platform, Options options)
    : platform_(platform), options_(std::move(options)), started_(std::chrono::steady_clock::now()) {}

// For an owner that did not call teardown itself. After an earlier call the threads are joined and
// the pointers empty, so those steps are skipped; only runtime_ is asked to shut down again.
Desktop::~Desktop() {
    teardown();
}

long long Desktop::since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_)
        .count();
}

void Desktop::teardown() {
    std::vector<HeldCall> held;
    {
        // Closing the door and taking the held calls is one step, so no call can be added to a
        // list that nobody answers. The replies run after the lock is released, as the mutex is
        // not recursive and a reply might lead back here.
        std::lock_guard lock(door_mutex_);
        door_ = Door::Closed;
        held = std::exchange(held_calls_, {});
    }
    for (auto& c : held) c.reply(std::unexpected(core::Failure::words("Jorv is not running")));
    // A start that ended early may still be loading the list: the engine is closed like a started one.
    if (loading_.valid()) {
        // Blocks until the load has ended, and leaves loading_ invalid, so the engine is fetched
        // only once.
        manager_ = loading_.get();
        inner_ = manager_->inner();
    }
    if (clipboard_) clipboard_->stop();
    // The quit's thread reads inner_, so it must end before the engine is closed and dropped. This
    // can take as long as kQuitWait.
    if (quitter_.joinable()) quitter_.join();
    if (manager_) manager_->close();
    pump_stop_.store(true);
    if (pump_.joinable()) pump_.join();
    // The dispatcher goes first: its handlers hold plain pointers to this object and the platform,
    // and a share of the updater.
    dispatcher_.reset();
    updater_.reset();
    clipboard_.reset();
    tray_.reset();
    // The runtime stops while the manager and inner_ still exist, since its tasks, such as play
    // requests, work on the engine.
    if (runtime_) runtime_->shutdown();
    manager_.reset();
    inner_.reset();
}

// ---- the shell's handlers --------------------------------------------------------------------------

void Desktop::on_second_instance(std::vector<std::string> args, std::string cwd) {
    // The arguments are copied into the closure, not moved, because they are still needed below
    // when the start is already done.
    if (hold_until_started(
            [this, args, cwd]() mutable { on_second_instance(std::move(args), std::move(cwd)); }))
        return;
    LaunchArgs launch = parse_args(args);
    if (!launch.urls.empty() || launch.start_queue) {
        if (inner_) add_from_args(*inner_, launch, core::PendingSource::Cli);
        return;
    }
    // A plain second launch shows the program; one in the background does nothing.
    if (!launch.hidden && windows_) windows_->show_main_now();
}

bool Desktop::on_close_requested(std::string_view label) {
    if (!windows_) return true;
    return windows_->on_close_requested(label, quitting_.load());
}

void Desktop::on_destroyed(std::string_view label) {
    if (windows_) windows_->on_destroyed(label);
}

// True lets the program end now; false keeps the loop running. The first request with an engine
// only starts the quit and gets false; once quitting_ is set, a later one can pass.
bool Desktop::on_exit_requested() {
    // The engine may be starting downloads as its list loads: they are cancelled as in any quit.
    if (starting_) {
        exit_held_ = true;
        return false;
    }
    if (windows_ && windows_->take_keep_running()) return false;
    if (inner_ && !quitting_.load()) {
        quit();
        return false;
    }
    return true;
}

// Posted because the handler reads state that belongs to the main thread. After a false nothing
// more is done here: the thread of quit_now ends the platform itself, or the exit stays held back.
void Desktop::request_exit() {
    platform_.post([this] {
        if (on_exit_requested()) platform_.quit(0);
    });
}

void Desktop::on_reopen() {
    if (windows_) windows_->show_main_now();
}

void Desktop::on_external_link(std::string_view, std::string url) {
    open_address(url);
}

void Desktop::on_menu_action(std::string_view id) {
    if (tray_) tray_->handle_menu_action(id);
}

// Events with other names are ignored.
void Desktop::on_page_event(std::string_view label, std::string_view name, std::string payload) {
    if (name == "jorv-ready") {
        if (windows_) windows_->on_page_ready(label, payload);
    } else if (name == "jorv-csp-violation") {
        desktop_log().warn("content security policy blocked {}", payload);
    }
}

// ---- the command door ----------------------------------------------------------------------------

void Desktop::open_command_door() {
    // The environment is filled from these members as they are now, so the engine, the windows and
    // the runtime must be in place before the door is opened.
    commands::Env env{inner_, windows_, commands::desktop_opener(), runtime_};
    // Work asked for on the main thread is done on return; from another thread it is only queued.
    env.main_thread = [this](std::function<void()> fn) {
        if (platform_.on_main_thread())
            fn();
        else
            platform_.post(std::move(fn));
    };
    dispatcher_ = std::make_unique<commands::Dispatcher>(std::move(env));
    commands::bind_engine_bodies(*dispatcher_);
    // The shell outlives the dispatcher, which is gone once teardown has run.
    auto shell = std::shared_ptr<commands::ShellOps>(this, [](auto*) {});
    commands::bind_shell_bodies(*dispatcher_, shell);
    commands::bind_window_bodies(*dispatcher_, platform_, shell);
    if (!updater_) make_updater();
    commands::bind_update_bodies(*dispatcher_, updater_);
    commands::bind_selftest_bodies(*dispatcher_, [this](const std::string& label, const std::string& js) {
        auto run = [this, label, js] { return platform_.evaluate_script(label, js); };
        // No answer from the main thread counts as a script that failed.
        return shell::ask_main(platform_, std::move(run)).value_or(false);
    });
    std::vector<HeldCall> held;
    {
        // All commands are bound by now, which matters because call() uses dispatcher_ without
        // this lock once the door is no longer waiting. If teardown closed the door meanwhile, it
        // has answered the held calls. They are replayed after the lock is released, since call()
        // takes it again.
        std::lock_guard lock(door_mutex_);
        if (door_ != Door::Waiting) return;
        door_ = Door::Open;
        held = std::exchange(held_calls_, {});
    }
    // In the order they came, as if the engine had answered slowly.
    for (auto& c : held) call(c.label, std::move(c.name), std::move(c.body), std::move(c.reply));
}

shell::Response Desktop::page(std::string_view label, std::string_view path) {
    return options_.pages.serve(path, nullptr, page_media_sources(label));
}

std::string Desktop::page_media_sources(std::string_view label) const {
    auto parsed = split_label(label);
    if (!parsed || parsed->first != "player") return {};
    // The test bridge asks from its own thread, which may come before the engine is in place.
    {
        // inner_ is dereferenced below, so a door still waiting or already closed ends here with
        // no sources.
        std::lock_guard lock(door_mutex_);
        if (door_ != Door::Open) return {};
    }
    std::string sources = "blob: jorvplay:";
    if (auto port = core::play::hub(*inner_).server_port())
        sources += fmt::format(" http://127.0.0.1:{}", *port);
    return sources;
}

void Desktop::play_request(std::string method, std::string path, std::optional<std::string> range,
                           std::function<void(shell::Response)> done) {
    if (!inner_ || !runtime_) return done(shell::Response{503, "text/plain; charset=utf-8", {}, "not ready"});
    auto answer = [this, done = std::move(done)](core::play::SchemeResponse r) mutable {
        // The content type has a field of its own in the shell's response, so it is taken out of
        // the headers and the rest are passed on.
        shell::Response out{r.status, {}, {}, std::string(r.body.begin(), r.body.end())};
        for (auto& [name, value] : r.headers) {
            if (name == "Content-Type")
                out.content_type = std::move(value);
            else
                out.headers.emplace_back(std::move(name), std::move(value));
        }
        // The coroutine ends on the runtime's executor, so done is posted to the main loop.
        platform_.post([done = std::move(done), out = std::move(out)]() mutable { done(std::move(out)); });
    };
    asio::co_spawn(runtime_->task_executor(),
                   core::play::handle_scheme(inner_, std::move(method), std::move(path), std::move(range)),
                   [answer = std::move(answer)](std::exception_ptr e, core::play::SchemeResponse r) mutable {
                       // A coroutine that threw left no response of its own; the page gets a 500
                       // with an empty body instead of waiting forever.
                       if (e) r = core::play::SchemeResponse{500, {}, {}};
                       answer(std::move(r));
                   });
}

void Desktop::call(std::string_view label, std::string name, std::string body, shell::Reply reply) {
    {
        std::lock_guard lock(door_mutex_);
        if (door_ == Door::Waiting) {
            desktop_log().debug("startup: {} from {} waits for the engine", name, label);
            // The label is only a view of the caller's text, so the held call keeps its own copy.
            held_calls_.push_back({std::string(label), std::move(name), std::move(body), std::move(reply)});
            return;
        }
    }
    auto answer = [this, reply = std::move(reply)](commands::Answer a) mutable {
        if (platform_.on_main_thread())
            reply(std::move(a));
        else
            platform_.post([reply = std::move(reply), a = std::move(a)]() mutable { reply(std::move(a)); });
    };
    // The dispatcher is gone after teardown, and a late call still gets an answer.
    if (!dispatcher_) return answer(std::unexpected(core::Failure::words("Jorv is not running")));
    commands::Payload payload;
    // The one command whose body is raw bytes, not JSON.
    if (name == "import_dropped_files") {
        payload = commands::Bytes{std::vector<std::uint8_t>(body.begin(), body.end())};
    } else {
        // An empty body stands for a command without arguments and is read as {}.
        auto args = common::json::parse_free(body.empty() ? std::string_view("{}") : body);
        if (!args)
            return answer(
                std::unexpected(core::Failure::words("the arguments are not JSON: " + args.error())));
        payload = std::move(*args);
    }
    dispatcher_->invoke(name, std::move(payload), std::string(label), commands::Resolver(std::move(answer)));
}

// ---- commands' shell side ----------------------------------------------------------------------------

void Desktop::hide_to_tray() {
    platform_.post([this] {
        if (windows_) windows_->hide_main();
    });
}

void Desktop::release_main_window() {
    platform_.post([this] {
        if (windows_) windows_->release_main();
    });
}

void Desktop::close_window(std::string label) {
    // Asks the same question as the window's close button, so a window that refuses stays open.
    platform_.post([this, label = std::move(label)] {
        if (windows_ && windows_->on_close_requested(label, quitting_.load())) windows_->close_now(label);
    });
}

// Uses the given file if it exists, else the theme's sound. A name of blanks only counts as none
// and is not logged; a missing file is logged first. The error code keeps the file check from
// throwing.
void Desktop::play_sound_file(std::string kind, std::optional<std::string> file) {
    std::string path;
    if (file) {
        auto trimmed = std::string(common::text::trim_white_space(*file));
        if (!trimmed.empty()) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(trimmed, ec))
                path = trimmed;
            else
                desktop_log().warn("sound file {} does not exist; playing the system sound", trimmed);
        }
    }
    if (path.empty()) path = theme_sound(kind);
    platform_.post(
        [this, kind = std::move(kind), path = std::move(path)] { platform_.play_sound(kind, path); });
}

std::expected<std::string, std::string> Desktop::read_clipboard_text() {
    auto text = shell::read_clipboard_waiting(platform_);
    if (!text) return std::unexpected(std::string("the clipboard did not answer in time"));
    return std::move(*text);
}

// The language is switched before the menus are rebuilt, so that they are made after the change.
// The engine is told the code that set_language returned, which need not be the one asked for.
void Desktop::set_ui_language(std::string code) {
    std::string language = i18n::set_language(code);
    if (tray_) tray_->rebuild_menus();
    if (inner_) inner_->set_ui_language(language);
}

// ---- quitting ----------------------------------------------------------------------------------------

void Desktop::quit() {
    if (platform_.on_main_thread())
        quit_now();
    else
        platform_.post([this] { quit_now(); });
}

void Desktop::quit_now() {
    // Only the first call goes on. A second would assign to quitter_ while its thread is still
    // joinable, which ends the program through std::terminate.
    if (quitting_.exchange(true)) return;
    if (windows_) windows_->save_main_frame();
    // Without an engine there are no downloads to wait for.
    if (!inner_) return platform_.quit(0);
    quitter_ = std::thread([this] {
        inner_->shutdown();
        // Ends early once no download is active: if the last one stops after 120 ms, the look at
        // about 150 ms sees it. Downloads still active at the deadline no longer hold up the quit.
        auto end = std::chrono::steady_clock::now() + kQuitWait;
        while (inner_->active_count() > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(kQuitLook);
        platform_.quit(0);
    });
}

}  // namespace jorv::app
