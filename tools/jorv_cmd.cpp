// jorv-cmd --data DIR: the engine on a data folder, driven by one JSON call per line on stdin.
//
//   in:  {"id": N, "cmd": NAME, "args": {...}}   or   {"id": N, "cmd": "import_dropped_files", "bytes":
//   BASE64} out: {"id": N, "ok": RESULT} / {"id": N, "error": TEXT}, one line per call when it is answered,
//        with "kind": KIND after the text for a failure of a kind something acts on ("servicePaused");
//        {"event": NAME, "payload": ...} for every page event as it comes.
// A line that is not such an object is answered {"id": null, "error": TEXT} (its id when readable). At the
// end of stdin the calls in flight are awaited, the engine is shut down and the exit status is 0; an
// engine that cannot start is reported on stderr with status 1. Calls come from the window "main".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/commands/bodies.hpp"
#include "app/commands/opener.hpp"
#include "app/events.hpp"
#include "app/outside_services.hpp"
#include "app/window_host.hpp"
#include "common/json.hpp"
#include "core/manager/manager.hpp"
#include "core/play/hub.hpp"
#include "core/rt.hpp"
#include "grabber/crawl.hpp"
#include "media/media_task.hpp"

namespace {

using namespace jorv;
namespace json = common::json;

// One writer for answers and events, a whole line at a time.
class Out {
  public:
    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex mutex_;
};

std::string quote(std::string_view text) {
    return json::write(std::string(text));
}

std::string answer_line(const std::string& id, const app::commands::Answer& a) {
    if (a) return "{\"id\":" + id + ",\"ok\":" + *a + "}";
    std::string line = "{\"id\":" + id + ",\"error\":" + quote(a.error().text);
    if (a.error().has_kind()) line += ",\"kind\":" + quote(core::failure_kind_name(a.error().kind).name);
    return line + "}";
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    if (bits >= 6) return std::nullopt;  // a lone trailing character
    return out;
}

// One input line: dispatched, or answered at once with the reason it cannot be.
void handle_line(const std::string& line, app::commands::Dispatcher& d, Out& out) {
    auto parsed = json::parse_free(line);
    if (!parsed) return out.line("{\"id\":null,\"error\":" + quote("not JSON: " + parsed.error()) + "}");
    if (!parsed->is_object())
        return out.line("{\"id\":null,\"error\":" + quote("a call must be a JSON object") + "}");
    std::string id = "null";
    if (auto it = parsed->find("id"); it != parsed->end()) id = json::write(*it);
    auto refuse = [&](std::string_view why) { out.line("{\"id\":" + id + ",\"error\":" + quote(why) + "}"); };
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) return refuse("a call needs \"cmd\", a command name");

    app::commands::Payload payload;
    if (auto bytes = parsed->find("bytes"); bytes != parsed->end()) {
        if (!bytes->is_string()) return refuse("\"bytes\" must be a Base64 text");
        auto data = base64(bytes->get_ref<const std::string&>());
        if (!data) return refuse("\"bytes\" is not valid Base64");
        payload = app::commands::Bytes{std::move(*data)};
    } else if (auto args = parsed->find("args"); args != parsed->end()) {
        payload = std::move(*args);
    } else {
        payload = nlohmann::json::object();
    }

    std::string name = cmd->get<std::string>();
    d.invoke(name, std::move(payload), "main",
             app::commands::Resolver([&out, id](app::commands::Answer a) { out.line(answer_line(id, a)); }));
}

}  // namespace

int main(int argc, char** argv) {
    std::string data;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--data" && i + 1 < argc) {
            data = argv[++i];
#ifdef JORV_TEST_SWITCHES
        } else if (a == "--test-services" && i + 1 < argc) {
            if (auto r = app::use_test_services(argv[++i]); !r) {
                std::fprintf(stderr, "jorv-cmd: %s\n", r.error().c_str());
                return 2;
            }
#endif
        } else {
            std::fprintf(stderr, "usage: jorv-cmd --data DIR\n");
            return 2;
        }
    }
    if (data.empty()) {
        std::fprintf(stderr, "usage: jorv-cmd --data DIR\n");
        return 2;
    }

    auto runtime = core::rt::Runtime::create();
    core::rt::EnterGuard entered(runtime);
    core::ManagerOptions options;
    options.data_dir = data;
    options.version = JORV_VERSION;
    options.secrets = std::make_shared<core::MemorySecretStore>();
    options.grabber_crawl = std::make_shared<grabber::crawl::Crawl>();
    options.media = std::make_shared<media::Seam>();
    options.play = std::make_shared<core::PlayHub>();
    options.take_lock = true;
    auto manager = core::Manager::create(std::move(options));
    if (!manager) {
        std::fprintf(stderr, "jorv-cmd: %s\n", manager.error().text.c_str());
        runtime->shutdown();
        return 1;
    }

    Out out;
    auto inner = manager->inner();
    app::start_remote_status(*inner);
    app::start_usage_statistics(*inner);
    auto events = manager->take_events();
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        while (!stop.load()) {
            auto e = events.recv_for(std::chrono::milliseconds(100));
            if (!e) continue;
            if (auto page = app::page_event(*e, *inner))
                out.line("{\"event\":" + quote(page->name) + ",\"payload\":" + page->payload + "}");
        }
    });

    {
        app::commands::Dispatcher d(app::commands::Env{inner, std::make_shared<app::NoWindows>(),
                                                       app::commands::desktop_opener(), runtime});
        app::commands::bind_engine_bodies(d);
        app::commands::bind_selftest_bodies(d, nullptr);
        std::string line;
        while (std::getline(std::cin, line)) handle_line(line, d, out);
        while (d.in_flight() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    manager->close();
    stop = true;
    // Else the quit waits for the pump's wait in progress.
    events.wake();
    pump.join();
    // The last events of the shutdown still go out.
    while (auto e = events.try_recv()) {
        if (auto page = app::page_event(*e, *inner))
            out.line("{\"event\":" + quote(page->name) + ",\"payload\":" + page->payload + "}");
    }
    inner.reset();
    runtime->shutdown();
    return 0;
}
