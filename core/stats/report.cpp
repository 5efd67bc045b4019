/*
 * Builds the statistics reports as JSON and posts them over HTTP. A report starts in build_report
 * from a state snapshot, may get a crash record from add_crash, and then goes through upload,
 * which treats a status outside 200 to 299 as a failure of post_report. The uninstall path works
 * without a running engine: it reads the state file and the stored settings straight from the data
 * folder and runs the upload on its own thread with its own io_context. Its caller waits for a
 * limited time only.
 */
#include "core/stats/report.hpp"

#include <sqlite3.h>

#include <asio/steady_timer.hpp>

#include <future>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/net/http.hpp"
#include "core/services.hpp"
#include "core/stats/categories.hpp"

namespace jorv::core::stats {
namespace {

auto& log() {
    return common::log::get("stats");
}

// The value sent in a report's "event" member, kept apart from event_name, whose texts are for
// logs. The switch has no default, and the return after it covers a value outside the enumerators.
std::string_view event_value(ReportEvent e) {
    switch (e) {
        case ReportEvent::FirstRun:
            return "first_run";
        case ReportEvent::Daily:
            return "daily";
        case ReportEvent::Uninstall:
            return "uninstall";
        case ReportEvent::Crash:
            return "crash";
        case ReportEvent::Alive:
            return "alive";
    }
    return "alive";
}

// Proxy passwords from a secret store where no engine exists.
class SecretsLookup : public SecretLookup {
  public:
    explicit SecretsLookup(SecretStore& store) : store_(store) {}
    std::optional<std::string> secret(std::string_view key) const override { return store_.get(key); }

  private:
    SecretStore& store_;
};

// The settings of the database in `app_dir`, read without taking part in its locking for more than 500 ms.
Settings stored_settings(const std::filesystem::path& app_dir) {
    // Without a database file the defaults apply, and SQLite is not asked to open anything.
    auto db_path = app_dir / "jorv.db";
    std::error_code ec;
    if (!std::filesystem::exists(db_path, ec)) return Settings::default_settings();
    sqlite3* db = nullptr;
    std::optional<std::string> text;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
        SQLITE_OK) {
        // Another connection may hold a lock. After 500 ms of waiting the step fails, no row is
        // read and the caller gets the default settings.
        sqlite3_busy_timeout(db, 500);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key = 'settings'", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            // SQLite gives a null pointer for a zero-length blob, hence the empty text in its
            // place. The byte count is asked for after the pointer, so that it describes the same
            // form of the value.
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, 0));
            std::string value(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
            if (common::utf8::valid(value)) text = std::move(value);
        }
        // Also reached when preparing failed: st is then null, and finalizing null does nothing.
        // It has to come before the close, which refuses while a statement is still open.
        sqlite3_finalize(st);
    }
    // A failed open can still hand out a handle, so the close stands outside the success branch.
    sqlite3_close(db);
    if (!text) return Settings::default_settings();
    auto read = common::json::read_stored<Settings>(*text);
    return read ? std::move(*read) : Settings::default_settings();
}

}  // namespace

std::string_view event_name(ReportEvent e) {
    switch (e) {
        case ReportEvent::FirstRun:
            return "FirstRun";
        case ReportEvent::Daily:
            return "Daily";
        case ReportEvent::Uninstall:
            return "Uninstall";
        case ReportEvent::Crash:
            return "Crash";
        case ReportEvent::Alive:
            return "Alive";
    }
    return "Alive";
}

// Members appear in the order they are set here, since ordered_json keeps insertion order. Only a
// FirstRun report tells the origin and only a Daily one carries counters, so the other events
// leave the counters to be reported later.
nlohmann::ordered_json build_report(const StatsState& state, ReportEvent event, std::string_view app_version,
                                    const Platform& platform, std::string_view lang) {
    nlohmann::ordered_json r;
    r["v"] = 1;
    r["id"] = state.id;
    r["event"] = event_value(event);
    if (event == ReportEvent::FirstRun)
        r["origin"] = state.origin.value_or(StatsOrigin::Existing) == StatsOrigin::New ? "new" : "existing";
    r["app"] = app_version;
    r["os"] = platform.os;
    r["os_version"] = platform.os_version;
    if (platform.os_release) r["os_release"] = *platform.os_release;
    if (platform.os_edition) r["os_edition"] = *platform.os_edition;
    r["arch"] = platform.arch;
    // A language outside the known list is sent as "en", never as the text that was passed in.
    r["lang"] = known_lang(lang).value_or("en");
    if (event == ReportEvent::Daily) {
        const auto& c = state.counters;
        r["browser_integration"] = c.browser_connects > 0;
        r["downloads"] = nlohmann::ordered_json{{"completed", c.completed}, {"failed", c.failed}};
        nlohmann::ordered_json errors = nlohmann::ordered_json::object();
        // Names that are not known categories and zero counts are left out, and large counts are
        // capped: 250,000 goes out as 100,000. When nothing remains, the "errors" member is
        // absent.
        for (const auto& [name, n] : c.errors)  // a std::map: already by name
            if (is_category(name) && n > 0) errors[name] = std::min(n, kMaxErrorCount);
        if (!errors.empty()) r["errors"] = std::move(errors);
    }
    return r;
}

// build_report adds no crash data even for a Crash event, so this is called on its result. The
// texts are copied as they are; redaction has to have happened before.
void add_crash(nlohmann::ordered_json& report, const Crash& crash) {
    report["crash"] = nlohmann::ordered_json{{"kind", crash.kind},
                                             {"message", crash.message},
                                             {"location", crash.location},
                                             {"thread", crash.thread},
                                             {"at", crash.at}};
}

// A coroutine that takes its data by value, so the caller's copies may go away while it is
// suspended. The secrets are the exception: they are a reference and must live until the task
// ends.
common::Task<std::expected<std::uint16_t, std::string>> post_report(
    std::string endpoint, nlohmann::ordered_json report, std::string app_version, ProxySettings proxy,
    const SecretLookup& secrets, std::chrono::milliseconds limit) {
    // The limit applies to the serialized bytes: 4096 pass, 4097 fail before any client is made.
    auto body = report.dump();
    if (body.size() > kMaxReportBytes) co_return std::unexpected(std::string("report too large"));
    http::init_tls();
    auto client = http::service_client(proxy, secrets, limit, false);
    if (!client) co_return std::unexpected(client.error());
    http::Request req;
    req.method = "POST";
    req.url = std::move(endpoint);
    req.headers.set("User-Agent", "Jorv/" + app_version);
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(body);
    // This timer bounds the whole exchange, whatever the client does with its own copy of the
    // limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced =
        co_await common::race(client->execute(std::move(req)), timer.async_wait(asio::use_awaitable));
    // Index 1 means that the timer finished first, so there is no answer to read.
    if (raced.index() == 1) co_return std::unexpected(std::string("operation timed out"));
    auto& answer = std::get<0>(raced);
    // Only a transport failure is an error here. A status such as 500 is still an answer, and
    // upload judges it.
    if (!answer) co_return std::unexpected(answer.error().text());
    co_return answer->status();
}

common::Task<std::expected<void, std::string>> upload(std::string endpoint, nlohmann::ordered_json report,
                                                      std::string app_version, ProxySettings proxy,
                                                      const SecretLookup& secrets,
                                                      std::chrono::milliseconds limit) {
    auto status = co_await post_report(std::move(endpoint), std::move(report), std::move(app_version),
                                       std::move(proxy), secrets, limit);
    if (!status) co_return std::unexpected(status.error());
    if (*status < 200 || *status > 299)
        co_return std::unexpected("the server answered " + std::to_string(*status));
    co_return std::expected<void, std::string>{};
}

bool report_uninstall(const std::filesystem::path& app_dir, std::string_view app_version,
                      SecretStore& secret_store) {
    // Checked before anything is read, and only here: report_uninstall_to does not look at the
    // environment itself.
    if (auto why = blocked()) {
        log().info("usage statistics: uninstall not reported ({})", *why);
        return false;
    }
    auto platform = Platform::current();
    if (!platform) return false;
    return report_uninstall_to(services::current().stats_url, app_dir, app_version, secret_store, *platform,
                               services::scaled(std::chrono::seconds(4)));
}

bool report_uninstall_to(const std::string& endpoint, const std::filesystem::path& app_dir,
                         std::string_view app_version, SecretStore& secret_store, const Platform& platform,
                         std::chrono::milliseconds time_limit) {
    auto state = read_state(app_dir / "usage-stats.json");
    // No readable state means no install id to report, for example after statistics were turned
    // off.
    if (!state || endpoint.empty()) return false;
    auto settings = stored_settings(app_dir);
    if (!settings.usage_stats) return false;
    // The language of the settings comes first, then the one kept in the state, then "en". With
    // "it" in the settings and "fr" in the state the report says "fr".
    auto lang = known_lang(settings.language).value_or(known_lang(state->lang).value_or("en"));
    auto report = build_report(*state, ReportEvent::Uninstall, app_version, platform, lang);

    // The thread owns everything it uses: the caller may return before it ends.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    auto lookup = std::make_shared<SecretsLookup>(secret_store);
    std::thread([answer, lookup, endpoint, report = std::move(report), version = std::string(app_version),
                 proxy = settings.proxy, time_limit]() mutable {
        pthread_setname_np(pthread_self(), "uninstall-report");
        bool ok = false;
        try {
            // The io_context is local to this thread, and run() returns before the locals go out
            // of scope, so the coroutine may capture them by reference.
            asio::io_context io(1);
            asio::co_spawn(
                io,
                [&]() -> common::Task<void> {
                    asio::steady_timer outer(co_await asio::this_coro::executor, time_limit);
                    auto raced = co_await common::race(
                        upload(endpoint, std::move(report), version, proxy, *lookup, time_limit),
                        outer.async_wait(asio::use_awaitable));
                    // True only when the upload beat the timer and ended with an accepted status.
                    ok = raced.index() == 0 && std::get<0>(raced).has_value();
                },
                asio::detached);
            io.run();
        } catch (...) {
            // An exception leaving the thread's function would end the whole program, so it
            // becomes a plain failure.
            ok = false;
        }
        // Set on success and on failure, so the waiting caller is released early. The shared
        // pointer keeps the promise alive even when that caller has already given up.
        answer->set_value(ok);
    }).detach();
    // The extra 250 ms let the thread's own timeout arrive first: a limit of 4 s waits up to 4.25
    // s. False after this wait does not prove that nothing was sent, because the thread may still
    // be running.
    if (future.wait_for(time_limit + std::chrono::milliseconds(250)) != std::future_status::ready)
        return false;
    return future.get();
}

}  // namespace jorv::core::stats
