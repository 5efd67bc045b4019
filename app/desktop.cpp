#include "app/desktop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/clipboard_monitor.hpp"
#include "app/commands/opener.hpp"
#include "app/commands/records.hpp"
#include "app/crash_hook.hpp"
#include "app/events.hpp"
#include "app/i18n.hpp"
#include "app/integration_setup.hpp"
#include "app/login_item.hpp"
#include "app/shell/main_thread.hpp"
#include "app/tray.hpp"
#include "app/url_handler.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "core/manager/manager.hpp"
#include "core/manager/secret_store.hpp"
#include "core/relay/hub.hpp"
#include "core/rt.hpp"

namespace jorv::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

auto& log() {
    return common::log::get("jorv");
}

constexpr std::string_view kVersion = JORV_VERSION;
constexpr std::string_view kMain = "main";
constexpr auto kQuitWait = 8s;
constexpr auto kQuitLook = 50ms;
constexpr int kEngineRetries = 20;
constexpr auto kEngineRetryWait = 250ms;
// The source tree's built extension, for a program run from its build folder.
const std::filesystem::path kDevExtension = JORV_DEV_EXTENSION_DIR;

std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_text(std::string_view s) {
    return dump(json(std::string(s)));
}

// Another running program announced in ipc.json, if it answers on its port within 0.5 s.

std::expected<shell::DialogRequest, std::string> dialog_request(std::string_view op, const json& args) {
    shell::DialogRequest r;
    if (op == "dialog_folder")
        r.kind = shell::DialogRequest::Kind::Folder;
    else if (op == "dialog_file")
        r.kind = shell::DialogRequest::Kind::File;
    else if (op == "dialog_files")
        r.kind = shell::DialogRequest::Kind::Files;
    else
        r.kind = shell::DialogRequest::Kind::Save;
    if (auto t = args.find("title"); t != args.end() && t->is_string()) r.title = t->get<std::string>();
    if (auto d = args.find("defaultPath"); d != args.end() && d->is_string())
        r.default_path = d->get<std::string>();
    if (auto f = args.find("filters"); f != args.end() && f->is_array()) {
        for (const auto& item : *f) {
            if (!item.is_object()) return std::unexpected(std::string("a filter is {name, extensions}"));
            shell::DialogFilter filter;
            if (auto n = item.find("name"); n != item.end() && n->is_string())
                filter.name = n->get<std::string>();
            if (auto e = item.find("extensions"); e != item.end() && e->is_array())
                for (const auto& x : *e)
                    if (x.is_string()) filter.extensions.push_back(x.get<std::string>());
            r.filters.push_back(std::move(filter));
        }
    }
    return r;
}

bool http_address(std::string_view text) {
    auto url = common::url::parse(text);
    return url && (url->scheme() == "http" || url->scheme() == "https");
}

}  // namespace

void add_from_args(core::Inner& inner, const LaunchArgs& args, core::PendingSource source);

bool other_instance_answers(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "ipc.json");
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    auto v = json::parse(text.str(), nullptr, false);
    if (!v.is_object()) return false;
    auto whole = [&](const char* key) -> std::uint64_t {
        auto it = v.find(key);
        if (it == v.end() || !it->is_number_unsigned()) return 0;
        return it->get<std::uint64_t>();
    };
    auto pid = static_cast<std::uint32_t>(whole("pid"));
    auto port = static_cast<std::uint16_t>(whole("port"));
    if (pid == 0 || port == 0 || pid == static_cast<std::uint32_t>(::getpid())) return false;
    // The file of a program that has ended may name a port some other program now answers on.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    common::fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, 500) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    return ok;
}

std::expected<ProgramArgs, std::string> parse_program_args(const std::vector<std::string>& args) {
    ProgramArgs out;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--report-uninstall") {
            out.report_uninstall = true;
        } else if (a == "--headless") {
            out.headless = true;
        } else if (a == "--http-bridge" || a == "--pages" || a == "--locales") {
            if (i + 1 >= args.size()) return std::unexpected(a + " needs a value");
            (a == "--pages"     ? out.pages_dir
             : a == "--locales" ? out.locales_dir
                                : out.http_bridge) = args[++i];
        } else {
            rest.push_back(a);
        }
    }
    if (out.http_bridge && !out.headless)
        return std::unexpected(std::string("--http-bridge needs --headless"));
    out.launch = parse_args(rest);
    return out;
}

std::optional<std::filesystem::path> app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "com.jorv.app";
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / ".local/share/com.jorv.app";
}

std::string theme_sound(std::string_view kind) {
    std::string_view name = "service-logout";
    if (kind == "complete")
        name = "complete";
    else if (kind == "failed")
        name = "dialog-warning";
    else if (kind == "queueStart")
        name = "service-login";
    return "/usr/share/sounds/freedesktop/stereo/" + std::string(name) + ".oga";
}

Desktop::Desktop(shell::Platform& platform, Options options)
    : platform_(platform), options_(std::move(options)), started_(std::chrono::steady_clock::now()) {}

Desktop::~Desktop() {
    teardown();
}

long long Desktop::since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_)
        .count();
}

// ---- setup -------------------------------------------------------------------------------------

void Desktop::on_startup() {
    if (auto r = setup(); !r) {
        log().error("Jorv cannot start: {}", r.error());
        platform_.message_box("Jorv", "Jorv cannot start:\n\n" + r.error());
    }
}

std::expected<void, std::string> Desktop::setup() {
    // 1. The data folder, private to the user (it holds the database, tokens and cookies).
    auto dir = app_data_dir();
    if (!dir) return std::unexpected(std::string("no home folder for the data folder"));
    data_dir_ = *dir;
    std::error_code ec;
    std::filesystem::create_directories(data_dir_, ec);
    if (ec) return std::unexpected(data_dir_.string() + ": " + ec.message());
    ::chmod(data_dir_.c_str(), 0700);
    std::filesystem::create_directories(data_dir_ / "logs", ec);

    // 2. The log, 0600 like every file that may hold an address.
    auto log_path = data_dir_ / "logs" / "jorv.log";
    // Never closed: the crash hook writes to it until the end.
    int log_fd = common::fs::open_private(log_path, O_WRONLY | O_CREAT | O_APPEND).release();
    if (log_fd >= 0) ::fchmod(log_fd, 0600);
    const char* filter = std::getenv("JORV_LOG");
    common::log::init(filter && *filter ? filter : "info", log_fd >= 0 ? log_path.string() : std::string());

    // 3. The crash hook.
    install_crash_hook(log_fd);

    // 4. Started hidden, a running program announced in ipc.json ends this one.
    if (options_.args.launch.hidden && other_instance_answers(data_dir_)) {
        log().info("another Jorv instance is running; exiting");
        common::log::get("jorv").flush();
        std::_Exit(0);
    }

    // 5.
    log().info("Jorv {} starting, data in {}", kVersion, data_dir_.string());
    log().debug("startup: setup entered at {} ms", since_start());

    // 6. The host program the browsers' manifests name. 7. The application's unpacked extension.
    std::error_code exe_ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_ec);
    if (!exe_ec && exe.has_parent_path()) {
        exe_path_ = exe;
        host_program_ = host_program_path(exe.parent_path(), data_dir_);
        extension_dir_ = extension_folder(exe.parent_path().parent_path() / "share" / "jorv", kDevExtension);
    } else {
        extension_dir_ = extension_folder({}, kDevExtension);
    }

    // 8, 9.
    if (auto r = start_engine(); !r) return r;
    log().debug("startup: manager open at {} ms", since_start());

    // 10: the shell's state.
    auto settings = inner_->settings();
    Windows::Hooks hooks;
    std::weak_ptr<core::Inner> weak = inner_;
    hooks.theme = [weak] {
        auto inner = weak.lock();
        return inner ? inner->settings().theme : std::string("system");
    };
    hooks.load = [weak](std::string_view key) -> std::optional<std::string> {
        auto inner = weak.lock();
        if (!inner) return std::nullopt;
        return inner->store().get_kv(key);
    };
    hooks.save = [weak](std::string_view key, std::string_view value) {
        if (auto inner = weak.lock()) inner->store().set_kv(key, value);
    };
    hooks.cancel_offer = [weak](std::uint64_t id) {
        if (auto inner = weak.lock()) inner->cancel_pending(id);
    };
    hooks.cancel_links = [weak](std::uint64_t id) {
        if (auto inner = weak.lock()) inner->cancel_pending_links(id);
    };
    if (options_.transport == "native")
        hooks.bootstrap = [](const std::string& label) {
            return shell::bootstrap_script({label, "native", {}});
        };
    hooks.since_start = [this] { return since_start(); };
    windows_ = std::make_shared<Windows>(platform_, std::move(hooks));

    dispatcher_ = std::make_unique<commands::Dispatcher>(
        commands::Env{inner_, windows_, commands::desktop_opener(), runtime_});
    commands::bind_engine_bodies(*dispatcher_);
    // The shell outlives the dispatcher, which is gone once teardown has run.
    commands::bind_shell_bodies(*dispatcher_, std::shared_ptr<commands::ShellOps>(this, [](auto*) {}));

    if (options_.after_engine)
        if (auto r = options_.after_engine(data_dir_); !r) return r;

    // 11: "jorv-ready" and "jorv-csp-violation" are taken in on_page_event.

    // 12: the main window.
    if (!options_.args.launch.hidden && !settings.start_minimized) {
        if (auto r = windows_->create_main(); !r) return r;
        log().debug("startup: main window created at {} ms", since_start());
    }

    // 13: the engine-event pump.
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

    // 14: the interface language of the shell's own texts, told to the engine.
    std::string language = i18n::set_language(i18n::resolve_language(settings.language));
    inner_->set_ui_language(language);
    log().debug("startup: interface language {} (setting {})", language, settings.language);

    // 15: menus and tray, on the desktop only.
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

    // 16: start at login, then the tray's marks; 18: the handler of jorv: links (a link to the running
    // program arrives as a second launch). The headless program registers nothing with the desktop.
    if (options_.transport == "native") {
        login_item::apply();
        url_handler::register_in_background();
    }
    tray_->refresh();

    // 17: the extension copy and the browsers' host manifests, off the main thread.
    start_integration_thread(inner_, started_);

    // 19.
    clipboard_ = std::make_unique<clipboard::Monitor>(platform_, inner_);
    clipboard_->start();

    // Still to come: remote status and statistics (20, 21), self-update (22) and self-test (23).

    // 24: the program's own launch arguments.
    add_from_args(*inner_, options_.args.launch, core::PendingSource::Cli);

    log().debug("startup: setup finished at {} ms", since_start());
    return {};
}

std::expected<void, std::string> Desktop::start_engine() {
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
        options.take_lock = true;
        auto manager = core::Manager::create(std::move(options));
        if (manager) {
            manager_ = std::make_unique<core::Manager>(std::move(*manager));
            inner_ = manager_->inner();
            return {};
        }
        if (!manager.error().already_running()) return std::unexpected(manager.error().text);
        if (attempt >= kEngineRetries) {
            log().info("another Jorv instance owns the data folder; exiting");
            common::log::get("jorv").flush();
            std::_Exit(0);
        }
        std::this_thread::sleep_for(kEngineRetryWait);
    }
}

void Desktop::teardown() {
    if (clipboard_) clipboard_->stop();
    if (quitter_.joinable()) quitter_.join();
    if (manager_) manager_->close();
    pump_stop_.store(true);
    if (pump_.joinable()) pump_.join();
    dispatcher_.reset();
    clipboard_.reset();
    tray_.reset();
    if (runtime_) runtime_->shutdown();
    manager_.reset();
    inner_.reset();
}

// ---- the shell's handlers --------------------------------------------------------------------------

// Addresses from a command line: added at once (--silent, --queue) or offered; each refusal is a toast.
void add_from_args(core::Inner& inner, const LaunchArgs& args, core::PendingSource source) {
    for (const auto& url : args.urls) {
        core::AddRequest req;
        req.url = url;
        if (args.name && !args.name->empty()) req.file_name = args.name;
        if (args.dir && !args.dir->empty()) req.save_dir = args.dir;
        if (args.referer && !args.referer->empty()) req.referer = args.referer;
        if (args.queue) req.queue_id = "main";
        req.start_now = !args.queue;
        std::optional<std::string> error;
        if (args.silent || args.queue) {
            if (auto r = inner.add(req); !r) error = r.error();
        } else if (auto r = inner.offer(req, source, std::nullopt, false); !r) {
            error = r.error();
        }
        if (error)
            inner.emit(core::CoreEvent{
                core::CoreEvent::Toast{"error", i18n::fill(i18n::tr("Cannot add {url}: {error}"),
                                                           {{"url", url}, {"error", i18n::tr(*error)}})}});
    }
    if (args.start_queue) inner.start_queue("main");
}

void Desktop::on_second_instance(std::vector<std::string> args, std::string) {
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

bool Desktop::on_exit_requested() {
    if (windows_ && windows_->take_keep_running()) return false;
    if (inner_ && !quitting_.load()) {
        quit();
        return false;
    }
    return true;
}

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

void Desktop::on_page_event(std::string_view label, std::string_view name, std::string payload) {
    if (name == "jorv-ready") {
        if (windows_) windows_->on_page_ready(label, payload);
    } else if (name == "jorv-csp-violation") {
        log().warn("content security policy blocked {}", payload);
    }
}

void Desktop::handle_request(std::string_view label, shell::Request request, shell::Respond respond) {
    if (request.method == "POST" && request.path.starts_with("/ipc/")) {
        if (!dispatcher_) {
            shell::Response r;
            r.status = 503;
            r.content_type = "application/json";
            r.body = json_text("Jorv is not running");
            return respond(std::move(r));
        }
        std::string name = common::url::percent_decode(std::string_view(request.path).substr(5));
        commands::Payload payload;
        if (name == "import_dropped_files") {
            payload = commands::Bytes{std::vector<std::uint8_t>(request.body.begin(), request.body.end())};
        } else {
            auto args =
                common::json::parse_free(request.body.empty() ? std::string_view("{}") : request.body);
            if (!args) {
                shell::Response r;
                r.status = 400;
                r.content_type = "application/json";
                r.body = json_text("the arguments are not JSON: " + args.error());
                return respond(std::move(r));
            }
            payload = std::move(*args);
        }
        auto answer = [this, respond = std::move(respond)](commands::Answer a) mutable {
            shell::Response r;
            r.content_type = "application/json";
            r.headers.emplace_back("Cache-Control", "no-store");
            if (a) {
                r.body = std::move(*a);
            } else {
                r.status = 400;
                r.body = json_text(a.error());
            }
            if (platform_.on_main_thread())
                respond(std::move(r));
            else
                platform_.post(
                    [respond = std::move(respond), r = std::move(r)]() mutable { respond(std::move(r)); });
        };
        dispatcher_->invoke(name, std::move(payload), std::string(label),
                            commands::Resolver(std::move(answer)));
        return;
    }
    if (request.method == "GET" || request.method == "HEAD")
        return respond(options_.pages.serve(request.path, nullptr));
    shell::Response r;
    r.status = 404;
    r.content_type = "application/json";
    r.body = json_text("not found");
    respond(std::move(r));
}

void Desktop::on_page_op(std::string_view label, std::string_view op, std::string args_text,
                         std::function<void(std::expected<std::string, std::string>)> reply) {
    auto args = json::parse(args_text.empty() ? std::string("{}") : args_text, nullptr, false);
    if (!args.is_object()) return reply(std::unexpected(std::string("the arguments must be a JSON object")));
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto number = [&](const char* key) -> std::optional<double> {
        auto it = args.find(key);
        if (it == args.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    auto flag_answer = [&](std::optional<bool> v) {
        if (!v) return reply(std::unexpected(std::string("no such window")));
        reply(*v ? std::string("true") : std::string("false"));
    };
    std::string l(label);
    if (op == "set_title") {
        auto title = text("title");
        if (!title) return reply(std::unexpected(std::string("set_title needs a title")));
        platform_.set_title(l, *title);
        return reply(std::string("null"));
    }
    if (op == "inner_size") {
        auto size = platform_.inner_size(l);
        if (!size) return reply(std::unexpected(std::string("no such window")));
        return reply(dump(json{{"width", size->width}, {"height", size->height}}));
    }
    if (op == "scale_factor") {
        auto scale = platform_.scale_factor(l);
        if (!scale) return reply(std::unexpected(std::string("no such window")));
        return reply(dump(json(*scale)));
    }
    if (op == "set_size") {
        auto w = number("width");
        auto h = number("height");
        if (!w || !h || *w <= 0 || *h <= 0)
            return reply(std::unexpected(std::string("set_size needs a width and a height")));
        platform_.set_inner_size(l, {*w, *h});
        return reply(std::string("null"));
    }
    if (op == "is_maximized") return flag_answer(platform_.is_maximized(l));
    if (op == "is_minimized") return flag_answer(platform_.is_minimized(l));
    if (op == "is_fullscreen") return flag_answer(platform_.is_fullscreen(l));
    if (op == "minimize" || op == "toggle_maximize" || op == "start_drag") {
        if (op == "minimize") platform_.minimize(l);
        if (op == "toggle_maximize") platform_.toggle_maximize(l);
        if (op == "start_drag") platform_.start_drag(l);
        return reply(std::string("null"));
    }
    if (op == "close") {
        if (windows_ && windows_->on_close_requested(l, quitting_.load())) windows_->close_now(l);
        return reply(std::string("null"));
    }
    if (op == "set_appearance") {
        auto appearance = text("appearance").value_or("system");
        std::optional<bool> dark;
        if (appearance == "dark") dark = true;
        if (appearance == "light") dark = false;
        auto theme = inner_ ? inner_->settings().theme : std::string("system");
        auto [is_dark, colour] = theme_background(theme, dark.value_or(platform_.is_dark(l).value_or(false)));
        platform_.set_background(l, colour, dark ? dark : std::optional<bool>(is_dark));
        return reply(std::string("null"));
    }
    if (op == "dialog_folder" || op == "dialog_file" || op == "dialog_files" || op == "dialog_save") {
        auto request = dialog_request(op, args);
        if (!request) return reply(std::unexpected(request.error()));
        bool many = op == "dialog_files";
        platform_.dialog(l, std::move(*request),
                         [reply = std::move(reply), many](shell::DialogAnswer answer) {
                             if (!answer || answer->empty()) return reply(std::string("null"));
                             if (many) return reply(dump(json(*answer)));
                             reply(dump(json(answer->front())));
                         });
        return;
    }
    if (op == "open_url") {
        auto url = text("url");
        if (!url || !http_address(*url))
            return reply(std::unexpected(std::string("only http and https addresses are opened")));
        platform_.open_url(*url);
        return reply(std::string("null"));
    }
    if (op == "clipboard_write") {
        auto t = text("text");
        if (!t) return reply(std::unexpected(std::string("clipboard_write needs a text")));
        platform_.write_clipboard(*t);
        return reply(std::string("null"));
    }
    if (op == "visibility") {
        auto it = args.find("visible");
        if (it == args.end() || !it->is_boolean())
            return reply(std::unexpected(std::string("visibility needs visible")));
        page_visible_[l] = it->get<bool>();
        return reply(std::string("null"));
    }
    reply(std::unexpected("unknown operation " + std::string(op)));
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
    platform_.post([this, label = std::move(label)] {
        if (windows_ && windows_->on_close_requested(label, quitting_.load())) windows_->close_now(label);
    });
}

void Desktop::play_sound_file(std::string kind, std::optional<std::string> file) {
    std::string path;
    if (file) {
        auto trimmed = std::string(common::text::trim_white_space(*file));
        if (!trimmed.empty()) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(trimmed, ec))
                path = trimmed;
            else
                log().warn("sound file {} does not exist; playing the system sound", trimmed);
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

void Desktop::set_ui_language(std::string code) {
    std::string language = i18n::set_language(code);
    if (tray_) tray_->rebuild_menus();
    if (inner_) inner_->set_ui_language(language);
}

// ---- events, sounds, notifications -------------------------------------------------------------------

void Desktop::open_later(std::string kind, std::uint64_t id) {
    platform_.post([this, kind = std::move(kind), id] {
        if (windows_) (void)windows_->open_now(kind, id);
    });
}

void Desktop::play_event_sound(std::string_view kind) {
    auto s = inner_->settings().sounds;
    if (!s.enabled) return;
    bool on = kind == "complete"     ? s.complete
              : kind == "failed"     ? s.failed
              : kind == "queueStart" ? s.queue_start
                                     : s.queue_stop;
    if (!on) return;
    std::string file = kind == "complete"     ? s.complete_file
                       : kind == "failed"     ? s.failed_file
                       : kind == "queueStart" ? s.queue_start_file
                                              : s.queue_stop_file;
    auto trimmed = std::string(common::text::trim_white_space(file));
    play_sound_file(std::string(kind), trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed));
}

void Desktop::notify(std::string title, std::string body) {
    if (!inner_->settings().notifications) return;
    platform_.post(
        [this, title = std::move(title), body = std::move(body)] { platform_.notify(title, body); });
}

void Desktop::open_address(const std::string& url) {
    if (!http_address(url)) {
        log().warn("not opening {}: only http and https pages are opened", common::url::redact_address(url));
        return;
    }
    platform_.post([this, url] { platform_.open_url(url); });
}

void Desktop::on_core_event(const core::CoreEvent& event) {
    using E = core::CoreEvent;
    auto emit = [&] {
        if (auto page = page_event(event, *inner_, [this] { return windows_->any_visible(); }))
            windows_->emit_all(std::move(page->name), std::move(page->payload));
    };
    std::visit(
        [&](const auto& e) {
            using K = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<K, E::DownloadStarted>) {
                if (e.show_progress && inner_->settings().show_progress_dialog) open_later("progress", e.id);
            } else if constexpr (std::is_same_v<K, E::DownloadCompleted>) {
                windows_->close("progress-" + std::to_string(e.id));
                play_event_sound("complete");
                auto rec = inner_->record(e.id);
                if (e.show_window)
                    open_later("complete", e.id);
                else if (rec)
                    notify("Download complete", rec->file_name);
            } else if constexpr (std::is_same_v<K, E::DownloadFailed>) {
                play_event_sound("failed");
                auto rec = inner_->record(e.id);
                if (rec && rec->status == core::DownloadStatus::Failed)
                    notify("Download failed: " + rec->file_name, e.error);
            } else if constexpr (std::is_same_v<K, E::ShowFileInfo>) {
                open_later("fileinfo", e.id);
            } else if constexpr (std::is_same_v<K, E::ShowLinks>) {
                open_later("links", e.id);
            } else if constexpr (std::is_same_v<K, E::PlayReady>) {
                open_later("playready", e.id);
            } else if constexpr (std::is_same_v<K, E::QueueStarted>) {
                play_event_sound("queueStart");
                log().info("queue started: {}", e.name);
            } else if constexpr (std::is_same_v<K, E::QueueFinished>) {
                play_event_sound("queueStop");
                notify("Queue finished", e.name);
            } else if constexpr (std::is_same_v<K, E::WhenDoneCountdown>) {
                if (e.action && e.seconds_left > 34) windows_->show_main();
                emit();
            } else if constexpr (std::is_same_v<K, E::Quit>) {
                quit();
            } else if constexpr (std::is_same_v<K, E::ShowMain>) {
                windows_->show_main();
            } else if constexpr (std::is_same_v<K, E::OpenUrl>) {
                open_address(e.url);
            } else if constexpr (std::is_same_v<K, E::Toast>) {
                if (e.level == "error" && !windows_->main_visible()) notify("Jorv", e.message);
                emit();
            } else if constexpr (std::is_same_v<K, E::SettingsChanged>) {
                emit();
                if (tray_) tray_->refresh();
            } else if constexpr (std::is_same_v<K, E::ActiveChanged>) {
                if (tray_) tray_->refresh();
                bool keep = e.active && inner_->settings().keep_awake;
                platform_.post([this, keep] {
                    if (keep && !sleep_inhibited_) {
                        sleep_inhibited_ = platform_.inhibit_sleep("Downloads in progress");
                    } else if (!keep && sleep_inhibited_) {
                        platform_.uninhibit_sleep();
                        sleep_inhibited_ = false;
                    }
                });
            } else if constexpr (std::is_same_v<K, E::ServiceLockChanged>) {
                emit();
                if (tray_) tray_->refresh();
                if (e.view.locked) windows_->show_main();
            } else {
                // The page events of the engine's lists, settings and progress.
                emit();
            }
        },
        event.kind);
}

// ---- quitting ----------------------------------------------------------------------------------------

void Desktop::quit() {
    if (platform_.on_main_thread())
        quit_now();
    else
        platform_.post([this] { quit_now(); });
}

void Desktop::quit_now() {
    if (quitting_.exchange(true)) return;
    if (windows_) windows_->save_main_frame();
    if (!inner_) return platform_.quit(0);
    quitter_ = std::thread([this] {
        inner_->shutdown();
        auto end = std::chrono::steady_clock::now() + kQuitWait;
        while (inner_->active_count() > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(kQuitLook);
        platform_.quit(0);
    });
}

}  // namespace jorv::app
