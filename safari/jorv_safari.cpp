// The stand-in for Safari's app extension, which Linux cannot have: the same request handler and relay
// client, one JSON request per line on stdin ({"profile": ..., "message": ...}), each answered on stdout
// as {"profile": ..., "reply": ...}. Requests of one profile run one after another on that profile's
// own relay connection; profiles run side by side.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/json_nesting.hpp"
#include "host/relay_client.hpp"

namespace {

namespace fs = std::filesystem;
using jorv::host::Connection;
using nlohmann::json;

// Each relay answers from its own worker thread, so this lock keeps the lines on stdout whole.
std::mutex out_mutex;

// The dump is a single line, as JSON escapes line breaks within strings. Bytes that are not UTF-8
// are replaced, because the default handler would throw on the worker thread and end the process.
// The flush hands over each reply at once instead of leaving it in the buffer.
void emit(const std::string& profile, const json& reply) {
    auto line =
        json{{"profile", profile}, {"reply", reply}}.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(out_mutex);
    std::cout << line << '\n' << std::flush;
}

void trace(const std::string& text) {
    jorv::host::log_line("jorv-safari: " + text);
}

// The result points into o, so it holds only while o lives unchanged. Null stands for a missing
// key and also for an o that is not an object, so callers need not check the type first.
const json* member(const json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// A missing key, a value that is not a string and an empty string all give an empty result;
// has_text tells the last from the other two.
std::string text_of(const json& o, const char* key) {
    auto* v = member(o, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool has_text(const json& o, const char* key) {
    auto* v = member(o, key);
    return v && v->is_string();
}

// A UUID as Safari gives profile identifiers; anything else shares the "default" relay.
std::string profile_key(const json& request) {
    auto* p = member(request, "profile");
    if (!p || !p->is_string()) return "default";
    std::string s = p->get<std::string>();
    // Groups of 8, 4, 4, 4 and 12 hex digits with four dashes make 36 characters, which puts the
    // dashes at 8, 13, 18 and 23.
    if (s.size() != 36) return "default";
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return "default";
        // Capitals give an identifier one key however it was written, so both spellings reach the
        // same relay.
        s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    }
    return s;
}

// What was received before the failure goes along with it, so the caller still gets those
// messages.
json failure(const std::string& error, json messages) {
    return json{{"ok", false}, {"error", error}, {"messages", std::move(messages)}};
}

// One profile's queue, worker thread and connection. The mutex guards queue_ and stop_ only;
// relay_ needs no lock because just the worker uses it.
class Relay {
  public:
    explicit Relay(std::string key) : key_(std::move(key)), worker_([this] { run(); }) {}
    ~Relay() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock, so it cannot fall between the worker's check of the condition
            // and its sleep, where the wake-up would be missed.
            stop_ = true;
        }
        ready_.notify_all();
        worker_.join();
    }

    // Only queues the message, so a profile waiting on its relay does not hold up the reading of
    // stdin for the others.
    void handle(json message) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(message));
        }
        ready_.notify_all();
    }

  private:
    void run() {
        for (;;) {
            json message;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                // Reached with an empty queue only when stopping. With requests still queued, a
                // stop lets the loop go on until each has been answered.
                if (queue_.empty()) return;
                message = std::move(queue_.front());
                queue_.pop_front();
            }
            // The lock is released by now, so handle() can add requests during a long wait for the
            // relay.
            auto reply = process(message);
            trace_request(message, reply);
            emit(key_, reply);
        }
    }

    // Carries out one request: "close" drops the connection, "send" writes msg and waits for its
    // answer, and any other op just collects what has arrived. A missing connection is made first,
    // from the request's "hello". Everything received, the answer to the handshake included,
    // gathers in got and is returned as "messages".
    json process(const json& message) {
        json messages = json::array();
        std::vector<json> got;
        std::string op = has_text(message, "op") ? text_of(message, "op") : "send";
        const json* hello = member(message, "hello");
        if (hello && !hello->is_object()) hello = nullptr;
        const json* msg = member(message, "msg");
        if (msg && !msg->is_object()) msg = nullptr;
        const bool msg_is_hello = msg && text_of(*msg, "type") == "hello";

        if (op == "close") {
            relay_.close();
            return json{{"ok", true}, {"messages", json::array()}};
        }
        // A hello sent as the message itself begins a new session, so the old connection is
        // dropped first and the branch below connects again.
        if (op == "send" && msg_is_hello) relay_.close();
        auto is_hello = [](const json& m) { return text_of(m, "type") == "hello"; };
        if (!relay_.connected()) {
            // Without a hello there is nothing to introduce a new connection with, so the request
            // fails before anything is opened or launched.
            if (!hello) return failure("disconnected", json::array());
            auto* l = member(*hello, "launch");
            const bool launch = l && l->is_boolean() && l->get<bool>();
            if (!connect(launch)) {
                return failure("app-unavailable",
                               json::array({json{{"type", "error"}, {"error", "app-unavailable"}}}));
            }
            // When msg is the hello, the send below writes it and waits for the answer; doing the
            // handshake here too would send two.
            if (!msg_is_hello) {
                if (!relay_.write(*hello)) return failure("disconnected", json::array());
                bool ok = relay_.read(is_hello, 8.0, got);
                if (!ok) return failure("disconnected", json(got));
            }
        }
        bool ok = true;
        if (op == "send" && msg) {
            if (!relay_.write(*msg)) return failure("disconnected", json(got));
            if (has_text(*msg, "id")) {
                auto id = text_of(*msg, "id");
                // The has_text check matters for an empty id: text_of also gives an empty string
                // for a message without one, which would then pass for the answer.
                auto same_id = [&id](const json& m) { return has_text(m, "id") && text_of(m, "id") == id; };
                ok = relay_.read(same_id, 15.0, got);
            } else if (msg_is_hello) {
                ok = relay_.read(is_hello, 8.0, got);
            } else {
                // Without an id no answer can be matched to the message, so this only picks up
                // what arrives in a brief read.
                ok = relay_.read(nullptr, 0.05, got);
            }
        } else {
            ok = relay_.read(nullptr, 0.05, got);
        }
        if (!ok) return failure("disconnected", json(got));
        return json{{"ok", true}, {"messages", json(got)}};
    }

    // Tries the running program first. If launching is allowed, it then starts one and retries
    // every 300 ms for 15 s, which makes at most 50 tries.
    bool connect(bool launch) {
        const auto file = jorv::host::app_data_dir() / "ipc.json";
        if (auto info = jorv::host::read_ipc_info(file); info && relay_.open(*info, "browser")) return true;
        if (!launch) return false;
        std::optional<std::string> hint;
        if (auto info = jorv::host::read_ipc_info(file)) hint = info->exe;
        launch_jorv(hint);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // The file is read anew on each try, as the program just started may have rewritten it
            // since.
            if (auto info = jorv::host::read_ipc_info(file); info && relay_.open(*info, "browser"))
                return true;
        }
        trace("Jorv did not start in time");
        return false;
    }

    // The program that ships beside this one, else the one ipc.json names, else one on the PATH.
    static void launch_jorv(const std::optional<std::string>& hint) {
        std::vector<fs::path> candidates;
        if (auto here = jorv::host::own_folder()) candidates.push_back(*here / "jorv");
        if (hint && !hint->empty()) candidates.emplace_back(*hint);
        if (const char* path = std::getenv("PATH")) {
            std::string p = path;
            // Takes "/a:/b" apart as /a (0 to 2) and /b (3 to 5), then stops as start becomes 6,
            // past the size of 5. Empty entries, as in "/a::/b", are skipped.
            for (std::size_t start = 0; start <= p.size();) {
                auto end = p.find(':', start);
                if (end == std::string::npos) end = p.size();
                if (end > start) candidates.push_back(fs::path(p.substr(start, end - start)) / "jorv");
                start = end + 1;
            }
        }
        for (const auto& c : candidates) {
            if (::access(c.c_str(), X_OK) != 0) continue;
            if (auto err = jorv::host::start_detached(c, {"--background"}))
                trace("starting Jorv failed: " + *err);
            // The first executable candidate ends the search, even if starting it failed.
            return;
        }
        trace("Jorv.app not found");
    }

    void trace_request(const json& message, const json& reply) {
        std::string op = has_text(message, "op") ? text_of(message, "op") : "send";
        const json* msgs = member(reply, "messages");
        const bool failed = member(reply, "ok") && *member(reply, "ok") == false;
        // Polls that brought nothing are not logged, or they would crowd out the rest.
        if (op == "poll" && !failed && (!msgs || msgs->empty())) return;
        std::string summary;
        if (const json* msg = member(message, "msg"); msg && msg->is_object()) {
            // Of the message itself only these three fields reach the log, not its other contents.
            for (const char* key : {"type", "source", "id"}) {
                if (!has_text(*msg, key)) continue;
                if (!summary.empty()) summary += ' ';
                summary += text_of(*msg, key);
            }
        }
        std::string result = failed ? "failed(" + text_of(reply, "error") + ")" : "ok";
        std::string received;
        if (msgs && msgs->is_array()) {
            for (const auto& m : *msgs) {
                if (!received.empty()) received += ", ";
                received += has_text(m, "type") ? text_of(m, "type") : "?";
                if (has_text(m, "id")) received += " " + text_of(m, "id");
                // A message of type "ack" with id "7", accepted false and reason "busy" is logged
                // as "ack 7 declined(busy)".
                if (auto* a = member(m, "accepted"); a && a->is_boolean()) {
                    received += a->get<bool>() ? " accepted" : " declined(" + text_of(m, "reason") + ")";
                }
            }
        }
        trace(op + " [" + summary + "] \u2192 " + result + " [" + received + "]");
    }

    std::string key_;
    Connection relay_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<json> queue_;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_IGN);
    std::map<std::string, std::unique_ptr<Relay>> relays;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto request = jorv::common::json::parse_line(line);
        // A line that cannot be parsed still gets its one reply: as an empty object it goes to the
        // "default" relay as a send without a message.
        if (request.is_discarded()) request = json::object();
        auto key = profile_key(request);
        json message = json::object();
        if (auto* m = member(request, "message"); m && m->is_object()) message = *m;
        // The lookup inserts an empty pointer for a new profile, filled on the next line. The
        // relay and its thread then stay until stdin ends.
        auto& relay = relays[key];
        if (!relay) relay = std::make_unique<Relay>(key);
        relay->handle(std::move(message));
    }
    relays.clear();  // each relay finishes its queue first
    return 0;
}
