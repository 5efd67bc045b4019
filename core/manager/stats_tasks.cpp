/*
 * Sends the usage statistics and the stored crash records from two tasks that run until the engine
 * closes. One sends an alive report at a fixed interval; the other sends the first-run or daily
 * report when it is due, then goes through the crash records. Both take a new snapshot of the
 * shared statistics each round and send nothing when it or the platform is missing. A failed
 * upload marks nothing as sent, so a later round tries again.
 */
#include "core/manager/stats_tasks.hpp"

#include <cstdio>

#include "common/log.hpp"
#include "core/manager/waits.hpp"
#include "core/services.hpp"
#include "core/stats/crash.hpp"
#include "core/stats/report.hpp"
#include "core/stats/stats.hpp"

namespace jorv::core {
namespace {

using namespace std::chrono_literals;

auto& log() {
    return common::log::get("stats");
}

// The day on the local calendar, compared as text with the day of the last report; fields 2024, 3
// and 7 give "2024-03-07".
std::string local_date(std::int64_t wall_ms) {
    auto t = local_time(wall_ms);
    char text[40];  // room for any int in each field, so nothing is ever cut
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
    return text;
}

constexpr std::size_t kCrashesPerPass = 5;

// The report task's wake-up: a wake given while a cycle runs is kept and ends the next wait at once.
struct ReportWake {
    explicit ReportWake(asio::any_io_executor ex) : bell(std::move(ex)) {}
    // Rung by a wake, the timer, a clock jump and a cancel alike, so a ring alone does not say
    // why; `woken` tells a real wake from the others.
    rt::Signal bell;
    std::atomic<bool> woken{false};
};

// False when the engine closes first.
Task<bool> wait_or_wake(TimeSource& time, std::chrono::milliseconds d, ReportWake& wake,
                        rt::CancelToken token) {
    auto ex = co_await asio::this_coro::executor;
    auto ring = [&wake] { wake.bell.notify(); };
    auto jump_id = time.on_jump(ring);
    auto cancel_reg = token.on_cancel(ring);
    asio::steady_timer timer(ex);
    // Fixed once, before the loop: a ring that ends nothing leads to a wait for the time that
    // remains, not for the whole of `d` again.
    auto deadline = time.steady_now() + d;
    bool ended = true;
    while (true) {
        if (token.cancelled()) {
            ended = false;
            break;
        }
        // The exchange uses the wake up, so one wake ends one wait. It is tested before sleeping,
        // which is how a wake given during a cycle takes effect.
        if (wake.woken.exchange(false) || time.steady_now() >= deadline) break;
        timer.expires_after(deadline - time.steady_now());
        timer.async_wait([&wake](std::error_code ec) {
            if (!ec) wake.bell.notify();
        });
        co_await wake.bell.wait();
        timer.cancel();
    }
    time.drop_jump(jump_id);
    co_return ended;
}

}  // namespace

StatsTasks::StatsTasks(std::unique_ptr<Mediator> mediator, Stats& stats, std::string version)
    : m_(std::move(mediator)), stats_(stats), version_(std::move(version)) {}

std::string StatsTasks::lang(std::string_view fallback) {
    if (auto code = stats::known_lang(m_->settings().language)) return *code;
    if (auto code = stats::known_lang(fallback)) return *code;
    return "en";
}

void StatsTasks::start() {
    // The order matters: while the statistics are blocked, the once-only start is not taken, so a
    // later call can still start the tasks.
    if (stats_.blocked() || !stats_.take_tasks_start()) return;
    if (!stats_.can_send()) {
        log().info("usage statistics: no statistics address in this build; nothing is sent");
        return;
    }
    m_->spawn(send_alive());
    m_->spawn(report());
}

Task<void> StatsTasks::send_alive() {
    auto token = m_->closing();
    if (!co_await sleep_for(m_->time(), services::scaled(60s), token)) co_return;
    do {
        auto platform = stats_.platform();
        auto state = stats_.snapshot();
        if (platform && state) {
            auto report = stats::build_report(*state, stats::ReportEvent::Alive, version_, *platform,
                                              lang(state->lang));
            auto sent = co_await stats::upload(stats_.endpoint(), std::move(report), version_,
                                               m_->settings().proxy, m_->secrets(), services::scaled(10s));
            if (!sent) log().trace("usage statistics: alive not sent ({})", sent.error());
        }
    } while (co_await sleep_for(m_->time(), services::scaled(900s), token));
}

Task<void> StatsTasks::report() {
    auto token = m_->closing();
    auto wake = std::make_shared<ReportWake>(co_await asio::this_coro::executor);
    // The waker shares ownership of the wake, so a call that overlaps the task's end still finds
    // it alive. The flag is set before the bell rings; the other way round, the waiter could find
    // it unset and go back to sleep.
    stats_.set_waker([wake] {
        wake->woken.store(true);
        wake->bell.notify();
    });
    struct Unhook {
        Stats& stats;
        ~Unhook() { stats.set_waker({}); }
    } unhook{stats_};
    auto& time = m_->time();
    if (!co_await wait_or_wake(time, services::scaled(20s), *wake, token)) co_return;
    do {
        // Taken before the upload, so a report begun just before midnight is marked for the day it
        // was begun on, and the new day still gets its own.
        auto today = local_date(time.wall_ms());
        auto platform = stats_.platform();
        auto state = stats_.snapshot();
        // Until a first-run report has gone out, each round tries that one. Afterwards a report is
        // due once the date differs: last day "2024-03-07" and today "2024-03-08" give a daily
        // report, while equal dates give none.
        if (platform && state && !(state->first_run_sent && state->last_day == today)) {
            auto event = state->first_run_sent ? stats::ReportEvent::Daily : stats::ReportEvent::FirstRun;
            auto report = stats::build_report(*state, event, version_, *platform, lang(state->lang));
            auto sent = co_await stats::upload(stats_.endpoint(), std::move(report), version_,
                                               m_->settings().proxy, m_->secrets(), services::scaled(10s));
            auto name = stats::event_name(event);
            if (!sent) {
                log().debug("usage statistics: {} not sent ({}); trying again later", name, sent.error());
            } else {
                log().debug("usage statistics: {} sent", name);
                // The id and counters come from the snapshot that was sent, not from the present
                // state, which may have moved on during the upload.
                stats_.mark_report_sent(today, state->id, state->counters,
                                        event == stats::ReportEvent::Daily);
            }
        }
        co_await send_crash_reports();
    } while (co_await wait_or_wake(time, services::scaled(10800s), *wake, token));
}

Task<void> StatsTasks::send_crash_reports() {
    auto platform = stats_.platform();
    auto state = stats_.snapshot();
    if (!platform || !state) co_return;
    auto records = crash::pending(stats_.crash_dir());
    if (records.empty()) co_return;
    auto language = lang(state->lang);
    auto endpoint = stats_.endpoint();
    auto proxy = m_->settings().proxy;
    std::size_t taken = 0, sent = 0;
    for (const auto& path : records) {
        // Records 1 to 5 pass (`taken` is 0 to 4 when compared) and the sixth ends the pass.
        // Unreadable records count towards the five too.
        if (taken++ == kCrashesPerPass) break;
        std::error_code ec;
        auto record = crash::read_pending(path);
        if (!record) {
            // An unreadable record can never be sent; left in place, it would use up a turn in
            // later passes.
            std::filesystem::remove(path, ec);
            continue;
        }
        auto report =
            stats::build_report(*state, stats::ReportEvent::Crash, record->app, *platform, language);
        stats::add_crash(report, record->crash);
        auto status = co_await stats::post_report(endpoint, std::move(report), version_, proxy, m_->secrets(),
                                                  services::scaled(10s));
        if (!status) {
            log().debug("usage statistics: crash report not sent ({}); trying again later", status.error());
            break;
        }
        // The answer decides the file's fate. Any 2xx deletes it as delivered. A 4xx such as 400
        // deletes it as well, since the same report would be refused again, and the pass goes on.
        // 408, 429 and all other answers, such as 503, keep the file and end the pass, so a
        // struggling server is not sent the rest.
        if (*status >= 200 && *status <= 299) {
            std::filesystem::remove(path, ec);
            ++sent;
        } else if (*status >= 400 && *status <= 499 && *status != 408 && *status != 429) {
            log().debug("usage statistics: crash report refused ({}); deleted", *status);
            std::filesystem::remove(path, ec);
        } else {
            log().debug(
                "usage statistics: crash report not sent (the server answered {}); trying again later",
                *status);
            break;
        }
    }
    if (sent > 0) log().debug("usage statistics: {} crash report(s) sent", sent);
}

}  // namespace jorv::core
