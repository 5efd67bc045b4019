// The GTK platform with real windows and web views on an Xvfb display, in a throw-away session bus
// (run through tests/support/desktop-session --display): the program's own scheme, the bootstrap, page
// events and operations, the page hook, blocked navigation, single instance, signals, notifications,
// sounds and the windows' visuals.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/shell/gtk_platform.hpp"
#include "tests/support/wait.hpp"

// Last: the X headers' macros (None, Status, Bool, ...) would reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace jorv::app::shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;  // NOLINT(readability-identifier-naming)

std::string self_path;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The children of this process, as "pid (name)" with their state letter ('Z' for one never waited for).
std::vector<std::pair<std::string, char>> children() {
    std::vector<std::pair<std::string, char>> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string stat = read_all(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) out.emplace_back(stat.substr(0, close + 1), state);
    }
    return out;
}

// The children of this process that ended and were never waited for.
std::vector<std::string> zombie_children() {
    std::vector<std::string> out;
    for (const auto& [name, state] : children())
        if (state == 'Z') out.push_back(name);
    return out;
}

// Whether a child named `comm` is still there, running or not yet waited for.
bool a_child_named(const std::string& comm) {
    for (const auto& [name, state] : children())
        if (name.ends_with(" (" + comm + ")")) return true;
    return false;
}

// The page: an inline script the policy must block, and the real script from the program's origin.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title>
<script>window.inlineRan = true;</script><script src="/app.js"></script></head>
<body style="margin:0;background:#2050a0;color:white;font:32px sans-serif"><h1 id="h">Jorv test page</h1></body></html>)";

constexpr const char* kScript = R"JS(
const jorv = window.webkit.messageHandlers.jorv;
const emit = (name, payload) => jorv.postMessage({op: 'emit', args: {name, payload}});
window.__jorvEvent = (name, payload) => emit('got-event', {name, payload});
(async () => {
  const out = {bootstrap: window.__JORV__ || null, inlineRan: window.inlineRan === true};
  const r = await fetch('/ipc/echo', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                      body: JSON.stringify({a: 1, text: 'ü'})});
  out.ipc = {status: r.status, body: await r.json()};
  out.op = await jorv.postMessage({op: 'double', args: {n: 21}});
  try { await jorv.postMessage({op: 'fail', args: {}}); out.opError = null; }
  catch (e) { out.opError = String(e && e.message ? e.message : e); }
  out.invokeErrors = [];
  for (const command of ['fail', 'paused']) {
    try { await jorv.postMessage({op: 'invoke', args: {command, body: '{}'}}); out.invokeErrors.push(null); }
    catch (e) { out.invokeErrors.push(JSON.parse(e.message)); }
  }
  emit('results', out);
})();
)JS";

struct TestShell : Shell {
    Platform* platform = nullptr;
    std::function<void()> startup;
    std::function<void(std::string_view, std::string_view, const json&)> page_event;
    std::vector<std::pair<std::string, std::string>> external;
    std::vector<std::string> destroyed;
    std::vector<std::vector<std::string>> second;
    int exit_requests = 0;

    void on_startup() override {
        // Nothing may hang the test: the loop ends after 40 s whatever happens.
        platform->post_after(std::chrono::seconds(40), [this] {
            ADD_FAILURE() << "the test did not finish";
            platform->quit(99);
        });
        if (startup) startup();
    }
    void on_second_instance(std::vector<std::string> args, std::string) override { second.push_back(args); }
    bool on_close_requested(std::string_view) override { return true; }
    void on_destroyed(std::string_view label) override { destroyed.emplace_back(label); }
    bool on_exit_requested() override {
        ++exit_requests;
        return true;
    }
    void on_reopen() override {}
    // A test's own page and script in place of kPage and kScript.
    std::string html = kPage, script = kScript;

    Response page(std::string_view, std::string_view path) override {
        if (path == "/" || path == "/index.html") return {200, "text/html; charset=utf-8", {}, html};
        if (path == "/app.js") return {200, "text/javascript", {}, script};
        return {404, "text/plain", {}, "not found"};
    }
    void call(std::string_view label, std::string name, std::string body, Reply reply) override {
        if (name == "echo") {
            // Answered from another thread, as the command layer does.
            std::thread([reply, label = std::string(label), body] {
                reply(json{{"label", label}, {"body", json::parse(body)}}.dump());
            }).detach();
            return;
        }
        if (name == "double") return reply(std::to_string(json::parse(body)["n"].get<int>() * 2));
        if (name == "paused") return reply(jorv::core::refuse(jorv::core::FailureKind::ServicePaused));
        reply(std::unexpected(jorv::core::Failure::words("no such operation: " + name)));
    }
    void on_page_event(std::string_view label, std::string_view name, std::string payload) override {
        if (page_event) page_event(label, name, json::parse(payload));
    }
    void on_external_link(std::string_view label, std::string url) override {
        external.emplace_back(label, std::move(url));
    }
};

std::unique_ptr<Platform> make(std::vector<std::string> args = {}) {
    auto p = make_desktop_platform(DesktopOptions{"com.jorv.app", std::move(args)});
    if (!p) {
        ADD_FAILURE() << p.error();
        return nullptr;
    }
    return std::move(*p);
}

WindowSpec spec(std::string label) {
    WindowSpec s;
    s.label = label;
    s.page = "index.html#/";
    s.title = "Jorv";
    s.size = {800, 500};
    s.min_size = {400, 300};
    s.decorated = false;
    s.background = "#2050a0";
    s.bootstrap = "window.__JORV__ = Object.freeze({label: " + json(label).dump() +
                  ", platform: 'linux', transport: 'native'});";
    return s;
}

TEST(GtkPlatform, PagesTalkToTheShellThroughTheProgramsOwnOrigin) {
    auto platform = make();
    ASSERT_TRUE(platform);
    TestShell shell;
    shell.platform = platform.get();
    json results;
    std::vector<json> events;
    bool blocked_reported = false;
    std::optional<Size> shown_size;
    fs::path shot = fs::path(JORV_BINARY_DIR) / "screenshots" / "gtk-main-window.png";
    fs::remove(shot);
    shell.startup = [&] {
        ASSERT_TRUE(platform->create_window(spec("main")).has_value());
        EXPECT_FALSE(platform->create_window(spec("main")).has_value());
        EXPECT_EQ(platform->is_visible("main"), false);  // created hidden
    };
    shell.page_event = [&](std::string_view label, std::string_view name, const json& payload) {
        EXPECT_EQ(label, "main");
        if (name == "results") {
            results = payload;
            platform->show("main");
            platform->focus("main");
            platform->send_event("main", "downloads-changed",
                                 R"({"ids":[1,2],"s":"a)"
                                 "\u2028"
                                 R"(b"})");
            return;
        }
        if (name != "got-event") return;
        events.push_back(payload);
        if (events.size() == 1) {
            // A page never leaves the program's origin: the navigation is stopped and reported.
            platform->evaluate_script("main", "location.href = 'https://127.0.0.1:65000/elsewhere';");
            platform->post_after(std::chrono::milliseconds(700), [&] {
                blocked_reported = !shell.external.empty();
                platform->send_event("main", "after-block", "true");  // still our page
            });
        } else if (events.size() == 2) {
            platform->post_after(std::chrono::milliseconds(500), [&] {
                shown_size = platform->inner_size("main");
                EXPECT_EQ(platform->is_visible("main"), true);
                fs::create_directories(shot.parent_path());
                std::string cmd = "/usr/bin/python3 " + std::string(JORV_SOURCE_DIR) +
                                  "/tests/support/screenshot.py '" + shot.string() + "'";
                EXPECT_EQ(std::system(cmd.c_str()), 0);
                platform->hide("main");
                EXPECT_EQ(platform->is_visible("main"), false);
                platform->destroy("main");
                platform->quit(0);
            });
        }
    };
    EXPECT_EQ(platform->run(shell), 0);

    EXPECT_EQ(results["bootstrap"],
              json({{"label", "main"}, {"platform", "linux"}, {"transport", "native"}}));
    EXPECT_EQ(results["inlineRan"], false) << "the page's policy must block inline scripts";
    EXPECT_EQ(results["ipc"],
              json({{"status", 200}, {"body", {{"label", "main"}, {"body", {{"a", 1}, {"text", "ü"}}}}}}));
    EXPECT_EQ(results["op"], 42);
    EXPECT_EQ(results["opError"], "no such operation: fail");
    // A command's failure comes as the body /ipc answers it with: its text, or its kind beside it.
    EXPECT_EQ(results["invokeErrors"],
              json::array({"no such operation: fail",
                           {{"kind", "servicePaused"}, {"message", "Jorv is paused: work is in progress"}}}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0],
              json({{"name", "downloads-changed"}, {"payload", {{"ids", {1, 2}}, {"s", "a\u2028b"}}}}));
    EXPECT_EQ(events[1], json({{"name", "after-block"}, {"payload", true}}));
    EXPECT_TRUE(blocked_reported);
    ASSERT_EQ(shell.external.size(), 1u);
    EXPECT_EQ(shell.external[0],
              (std::pair<std::string, std::string>{"main", "https://127.0.0.1:65000/elsewhere"}));
    ASSERT_TRUE(shown_size);
    EXPECT_EQ(shown_size->width, 800);
    EXPECT_EQ(shown_size->height, 500);
    EXPECT_EQ(shell.destroyed, std::vector<std::string>{"main"});
    EXPECT_FALSE(platform->has_window("main"));
    EXPECT_GT(fs::file_size(shot), 1000u);
}

// The pages' font list starts with the desktop's interface font, which the web engine could not find by
// "system-ui": each window's page takes GTK's font of the moment, with every family of a list, quoted.
TEST(GtkPlatform, PagesDrawInTheDesktopsFont) {
    auto platform = make();
    ASSERT_TRUE(platform);
    TestShell shell;
    shell.platform = platform.get();
    // The widths of one text in the pages' own font and in named ones tell which font was drawn.
    shell.script = R"JS(
const width = (family) => {
  const s = document.createElement('span');
  s.style.font = `40px ${family}`;
  s.textContent = 'mmmm iiii WWWW Jorv';
  document.body.append(s);
  const w = s.getBoundingClientRect().width;
  s.remove();
  return w;
};
addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.jorv.postMessage({op: 'emit', args: {
  name: 'fonts', payload: {
    desktop: getComputedStyle(document.documentElement).getPropertyValue('--desktop-font').trim(),
    page: width("var(--desktop-font, system-ui), sans-serif"),
    serif: width("'Noto Serif'"),
    sans: width('sans-serif')}}}));
)JS";
    const std::vector<std::string> settings{"Noto Serif 11", R"(Odd"Fa\mily,Noto Serif Bold 9)"};
    std::vector<json> seen;
    auto open = [&](std::size_t n) {
        g_object_set(gtk_settings_get_default(), "gtk-font-name", settings[n].c_str(), nullptr);
        ASSERT_TRUE(platform->create_window(spec("w" + std::to_string(n))).has_value());
    };
    shell.startup = [&] { open(0); };
    shell.page_event = [&](std::string_view, std::string_view name, const json& payload) {
        if (name != "fonts") return;
        seen.push_back(payload);
        if (seen.size() < settings.size()) return open(seen.size());
        platform->quit(0);
    };
    EXPECT_EQ(platform->run(shell), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["desktop"], "\"Noto Serif\"");
    EXPECT_EQ(seen[1]["desktop"], R"("Odd\"Fa\\mily", "Noto Serif")");
    for (const auto& fonts : seen) {
        EXPECT_NE(fonts["serif"], fonts["sans"]) << "the probe cannot tell the fonts apart";
        EXPECT_EQ(fonts["page"], fonts["serif"]) << fonts.dump();
    }
}

// The program's windows share one web process, the player's another; each page keeps its own label and
// its messages reach the shell as its own window's.
TEST(GtkPlatform, WindowsShareOneWebProcessPerTrustLevel) {
    auto platform = make();
    ASSERT_TRUE(platform);
    TestShell shell;
    shell.platform = platform.get();
    shell.script = R"JS(
window.webkit.messageHandlers.jorv.postMessage({op: 'emit', args: {name: 'here', payload: window.__JORV__.label}});
)JS";
    const std::vector<std::string> labels{"main",       "progress-1", "progress-2",
                                          "complete-3", "player-4",   "player-5"};
    std::vector<std::pair<std::string, std::string>> heard;
    std::size_t web_processes = 0;
    shell.startup = [&] {
        for (const auto& label : labels) ASSERT_TRUE(platform->create_window(spec(label)).has_value());
    };
    shell.page_event = [&](std::string_view label, std::string_view name, const json& payload) {
        if (name != "here") return;
        heard.emplace_back(label, payload.get<std::string>());
        if (heard.size() < labels.size()) return;
        for (const auto& [child, state] : children())
            if (child.ends_with(" (WebKitWebProces)") && state != 'Z') ++web_processes;
        platform->quit(0);
    };
    EXPECT_EQ(platform->run(shell), 0);
    ASSERT_EQ(heard.size(), labels.size());
    for (const auto& [window, page] : heard) EXPECT_EQ(window, page);
    EXPECT_EQ(web_processes, 2u);
}

// The display through a connection of the test's own, which also keeps the server from resetting (and
// dropping the root window's properties) between the test's steps.
struct XScreen {
    Display* display = XOpenDisplay(nullptr);
    ~XScreen() {
        if (display) XCloseDisplay(display);
    }
    VisualID default_visual() const {
        return XVisualIDFromVisual(DefaultVisual(display, DefaultScreen(display)));
    }
    // The screen's TrueColor visuals of that depth.
    std::vector<VisualID> truecolor(int depth) const {
        XVisualInfo wanted{};
        wanted.screen = DefaultScreen(display);
        wanted.depth = depth;
        wanted.c_class = TrueColor;
        int n = 0;
        XVisualInfo* found =
            XGetVisualInfo(display, VisualScreenMask | VisualDepthMask | VisualClassMask, &wanted, &n);
        std::vector<VisualID> out;
        for (int i = 0; i < n; ++i) out.push_back(found[i].visualid);
        if (found) XFree(found);
        return out;
    }
    // What a GTK 3 program that set up GL leaves on the root window for every later one.
    void cache_gdk_visuals(VisualID system, VisualID rgba) const {
        long ids[] = {static_cast<long>(system), static_cast<long>(rgba)};
        XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "GDK_VISUALS", False),
                        XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(ids), 2);
        XSync(display, False);
    }
    VisualID visual_of(GdkWindow* window) const {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, gdk_x11_window_get_xid(window), &attributes)) return 0;
        return XVisualIDFromVisual(attributes.visual);
    }
};

// With GL off every window the platform shows, its own and GTK's dialogs, takes the screen's default
// visual, as on a display without GTK's cached visuals; GDK would take the cached ones.
TEST(GtkPlatform, EveryWindowTakesTheScreensDefaultVisual) {
    XScreen x;
    ASSERT_NE(x.display, nullptr);
    auto others = x.truecolor(24);
    std::erase(others, x.default_visual());
    ASSERT_FALSE(others.empty());
    ASSERT_FALSE(x.truecolor(32).empty());
    x.cache_gdk_visuals(others.front(), x.truecolor(32).front());

    auto platform = make();
    ASSERT_TRUE(platform);
    TestShell shell;
    shell.platform = platform.get();
    std::map<std::string, VisualID> seen;  // by GTK type
    shell.startup = [&] {
        ASSERT_TRUE(platform->create_window(spec("main")).has_value());
        platform->show("main");
        platform->message_box("Jorv", "a message");
        platform->dialog("main", DialogRequest{DialogRequest::Kind::Folder, "Choose", std::nullopt, {}},
                         [](DialogAnswer) {});
        platform->post([&] {
            gdk_display_sync(gdk_display_get_default());
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w; w = w->next)
                if (GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(w->data)))
                    seen[G_OBJECT_TYPE_NAME(w->data)] = x.visual_of(shown);
            g_list_free(windows);
            platform->quit(0);
        });
    };
    EXPECT_EQ(platform->run(shell), 0);
    std::map<std::string, VisualID> fresh;
    for (const char* type : {"GtkApplicationWindow", "GtkMessageDialog", "GtkFileChooserDialog"})
        fresh[type] = x.default_visual();
    EXPECT_EQ(seen, fresh);
}

// A second process with the same application id hands its arguments over and ends with 0, without
// starting anything of its own.
TEST(GtkPlatform, ASecondInstanceHandsOverItsArguments) {
    auto platform = make();
    ASSERT_TRUE(platform);
    TestShell shell;
    shell.platform = platform.get();
    int child_status = -1;
    shell.startup = [&] {
        std::thread([&] {
            pid_t pid = ::fork();
            if (pid == 0) {
                // --name, --class and --display are also GTK's own switches: they must arrive untouched.
                ::execl(self_path.c_str(), self_path.c_str(), "--second", "--add", "http://127.0.0.1/a b.zip",
                        "--name", "n.zip", "--class", "--display", "--background", nullptr);
                ::_exit(127);
            }
            int st = 0;
            ::waitpid(pid, &st, 0);
            child_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            platform->post([&] { platform->quit(0); });
        }).detach();
    };
    EXPECT_EQ(platform->run(shell), 0);
    EXPECT_EQ(child_status, 0);
    EXPECT_EQ(shell.second,
              (std::vector<std::vector<std::string>>{{"--add", "http://127.0.0.1/a b.zip", "--name", "n.zip",
                                                      "--class", "--display", "--background"}}));
}

// SIGTERM is an exit request of the system: the shell is asked, and the loop ends with the quit status.
TEST(GtkPlatform, TerminationGoesThroughTheShell) {
    auto platform = make();
    ASSERT_TRUE(platform);
    TestShell shell;
    shell.platform = platform.get();
    shell.startup = [&] {
        platform->post_after(std::chrono::milliseconds(100), [] { ::kill(::getpid(), SIGTERM); });
    };
    EXPECT_EQ(platform->run(shell), 0);
    EXPECT_EQ(shell.exit_requests, 1);
}

// Notifications reach the session's notification server; sounds start the sound player with the file as
// its one argument, and the player is reaped.
TEST(GtkPlatform, NotificationsAndSoundsReachTheDesktop) {
    fs::path root = fs::path(std::getenv("JORV_SESSION_ROOT") ? std::getenv("JORV_SESSION_ROOT") : "/tmp") /
                    ("sounds-" + std::to_string(::getpid()));
    fs::create_directories(root / "bin");
    fs::path notes = root / "notifications.jsonl", played = root / "played";
    // The sound player: records its arguments, one per line.
    std::ofstream(root / "bin" / "pw-play")
        << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" << played.string() << "'; done\n";
    fs::permissions(root / "bin" / "pw-play", fs::perms::owner_all);
    std::string path = (root / "bin").string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);

    std::string server = "exec /usr/bin/python3 " + std::string(JORV_SOURCE_DIR) +
                         "/tests/support/fake_notifications.py '" + notes.string() + "'";
    FILE* fake = ::popen(server.c_str(), "r");
    ASSERT_NE(fake, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, fake), nullptr);
    int server_pid = 0;
    ASSERT_EQ(std::sscanf(line, "ready %d", &server_pid), 1) << line;

    auto platform = make();
    ASSERT_TRUE(platform);
    TestShell shell;
    shell.platform = platform.get();
    const std::string sound = "/usr/share/sounds/freedesktop/stereo/complete.oga";
    shell.startup = [&] {
        platform->notify("Download complete", "a b.zip");
        platform->play_sound("complete", sound);
        std::thread([&] {
            // Until both have arrived and the player has ended and been waited for.
            jorv::tests::eventually(
                [&] { return fs::exists(notes) && fs::exists(played) && !a_child_named("pw-play"); },
                std::chrono::seconds(10));
            platform->post([&] { platform->quit(0); });
        }).detach();
    };
    EXPECT_EQ(platform->run(shell), 0);

    auto note = json::parse(read_all(notes));
    EXPECT_EQ(note["summary"], "Download complete");
    EXPECT_EQ(note["body"], "a b.zip");
    EXPECT_EQ(note["app"], "Jorv");
    EXPECT_EQ(read_all(played), sound + "\n");
    // The player ended and was reaped: no child of ours is left as a zombie.
    EXPECT_EQ(zombie_children(), std::vector<std::string>{});
    ::kill(server_pid, SIGTERM);
    ::pclose(fake);
}

}  // namespace
}  // namespace jorv::app::shell

int main(int argc, char** argv) {
    jorv::app::shell::self_path = argv[0];
    if (argc >= 2 && std::string(argv[1]) == "--second") {
        // Only the handing over may happen here: a started loop would fail the test by running on.
        auto platform = jorv::app::shell::make_desktop_platform(jorv::app::shell::DesktopOptions{
            "com.jorv.app", std::vector<std::string>(argv + 2, argv + argc)});
        if (!platform) return 3;
        struct Refuse : jorv::app::shell::TestShell {
            void on_startup() override { std::_Exit(4); }
        } shell;
        return (*platform)->run(shell);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
