// jorv-get: one segmented download from the command line, for developers and scripted checks.
//
//   jorv-get [-c N] [--limit KBPS] [--state DIR] -o PATH URL
//
// Downloads URL (http://, https:// or ftp://) into PATH over up to N connections (default 8, at most 32),
// the whole engine limited to KBPS when given. Progress is saved in a download store (jorv.db in DIR, by
// default the folder ".jorv-get" next to PATH), so running the same command again resumes from the saved
// segments. Progress goes to stderr, at most four lines a second; at the end one JSON line on stdout tells
// the outcome, bytes, seconds and the most connections used. Exit status: 0 complete, 1 failed (the error
// text on stderr), 3 paused by SIGINT or SIGTERM (after a final checkpoint).
#include <asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>

#include "common/fmt.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/policy.hpp"
#include "core/engine/store_host.hpp"
#include "core/net/ftp.hpp"
#include "core/net/http.hpp"
#include "core/net/http_source.hpp"
#include "core/platform.hpp"
#include "core/rt.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/store/store.hpp"
#include "tools/cli.hpp"
#include "tools/test_ca.hpp"

namespace {

using namespace jorv;
using namespace jorv::core;
namespace fs = std::filesystem;

struct Options {
    std::uint32_t connections = 8;
    std::optional<std::uint64_t> limit_kbps;
    std::optional<fs::path> state;
    fs::path output;
    std::string url;
    bool kill_after_move = false;  // test builds: dies as a kill would, right after the file is in place
    std::optional<std::string> ca_file;  // test builds: trust only this CA
};

Options parse_args(int argc, char** argv) {
    Options o;
    tools::Args args(argc, argv, "jorv-get [-c N] [--limit KBPS] [--state DIR] -o PATH URL");
    while (auto a = args.next()) {
        if (*a == "-c") {
            auto n = tools::parse_number(args.value());
            if (!n) args.fail("-c takes a number");
            o.connections = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 1, 32));
        } else if (*a == "--limit") {
            auto n = tools::parse_number(args.value());
            if (!n) args.fail("--limit takes KB/s");
            o.limit_kbps = *n;
        } else if (*a == "--state") {
            o.state = args.value();
        } else if (*a == "-o") {
            o.output = args.value();
#ifdef JORV_TEST_SWITCHES
        } else if (*a == "--test-kill-after-move") {
            o.kill_after_move = true;
        } else if (*a == "--ca") {
            o.ca_file = args.value();
#endif
        } else if (a->starts_with("-")) {
            args.fail("unknown option " + std::string(*a));
        } else {
            args.operand(*a);
        }
    }
    o.url = args.url();
    if (o.output.empty()) args.fail("no -o PATH");
    o.output = fs::absolute(o.output);
    if (!o.output.has_filename()) args.fail("-o needs a file name");
    return o;
}

std::string human(std::uint64_t bytes) {
    if (bytes >= 1'073'741'824)
        return fmt::format("{:.2f} GiB", static_cast<double>(bytes) / 1'073'741'824.0);
    if (bytes >= 1'048'576) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1'048'576.0);
    if (bytes >= 1024) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
    return fmt::format("{} B", bytes);
}

std::string progress_line(const Progress& p) {
    std::string line = human(p.downloaded);
    if (p.total) {
        auto pct =
            *p.total ? static_cast<double>(p.downloaded) * 100.0 / static_cast<double>(*p.total) : 100.0;
        line += fmt::format(" / {} ({:.1f}%)", human(*p.total), pct);
    }
    line += fmt::format(", {}/s, {} connection{}", human(p.speed), p.running, p.running == 1 ? "" : "s");
    if (p.eta) line += fmt::format(", {} s left", *p.eta);
    if (p.status) line += " \u2014 " + *p.status;
    return line;
}

// The same command resumes the same download: matched by address and output path.
std::optional<DownloadRecord> stored_record(Store& store, const Options& o) {
    std::optional<DownloadRecord> found;
    for (auto& r : store.load_downloads()) {
        if (r.url == o.url && r.save_dir == o.output.parent_path().string() &&
            r.file_name == o.output.filename().string()) {
            found = std::move(r);
        }
    }
    return found;
}

// A run killed after it moved the file into place and before it dropped the record: done, with no
// request.
bool finish_placed(Store& store, const DownloadRecord& rec) {
    if (!engine::placed_file(rec, store.load_segments(rec.id))) return false;
    store.delete_download(rec.id);
    nlohmann::ordered_json report;
    report["outcome"] = "completed";
    report["bytes"] = *rec.size;
    report["seconds"] = 0;
    report["connections"] = 0;
    std::cout << report.dump() << std::endl;
    return true;
}

// The record of a download this state folder has not seen yet.
DownloadRecord new_record(Store& store, const Options& o) {
    DownloadRecord rec;
    rec.id = static_cast<std::uint64_t>(store.max_download_id()) + 1;
    rec.url = o.url;
    rec.file_name = o.output.filename().string();
    rec.save_dir = o.output.parent_path().string();
    rec.added_at = common::fs::now_ms();
    return rec;
}

int run(const Options& o) {
    auto state = o.state ? fs::absolute(*o.state) : o.output.parent_path() / ".jorv-get";
    auto opened = Store::open(state / "jorv.db");
    if (!opened) {
        std::cerr << "cannot open the download store: " << opened.error() << "\n";
        return 1;
    }
    std::shared_ptr<Store> store = std::move(*opened);

    Settings settings;
    settings.normalize();

    auto found = stored_record(*store, o);
    if (found && finish_placed(*store, *found)) return 0;
    DownloadRecord rec = found ? std::move(*found) : new_record(*store, o);
    rec.max_connections = o.connections;
    rec.status = DownloadStatus::Connecting;
    set_failure(rec, std::nullopt);
    rec.last_try_at = common::fs::now_ms();
    store->save_download(rec);

    MemorySecrets secrets;
    http::Clients clients;
#ifdef JORV_TEST_SWITCHES
    // A local TLS server of a bench or test, signed by a CA of its own.
    if (o.ca_file) http::TestHooks::trust_ca(clients, *o.ca_file);
#endif
    std::shared_ptr<Source> source;
    std::string scheme = o.url.substr(0, o.url.find(':'));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "ftp" || scheme == "ftps") {
        // ftps:// too, so that it fails with the FTP source's own text.
        auto made = ftp::source(o.url, std::nullopt, std::nullopt,
                                std::chrono::seconds(settings.timeout_secs), rec.size, settings, secrets);
        if (!made) {
            std::cerr << made.error() << "\n";
            return 1;
        }
        source = std::move(*made);
    } else {
        auto client = clients.get(settings, secrets);
        if (!client) {
            std::cerr << client.error() << "\n";
            return 1;
        }
        auto args = http_source::args_for_address(o.url);
        args.size = rec.size;
        args.final_url = rec.final_url;
        args.etag = rec.etag;
        args.last_modified = rec.last_modified;
        args.headers = http::base_headers(settings.effective_user_agent(), std::nullopt, {});
        args.client = *client;
        source = std::make_shared<HttpSource>(std::move(args));
    }

    // A limit too large to count in bytes means no practical limit, never a wrapped small one.
    auto rate = o.limit_kbps ? std::clamp<std::uint64_t>(*o.limit_kbps, 1, UINT64_MAX / 1024) * 1024 : 0;
    auto host = std::make_shared<engine::StoreHost>(store, rec, rate);
    auto live = Live::create(o.connections, 0);
    auto resume = engine::resume_point(rec, store->load_segments(rec.id));
    if (!resume && rec.downloaded > 0) live->log("Previous progress cannot be resumed; starting over");
    RunOptions options{.retry_delay = std::chrono::seconds(settings.retry_delay_secs),
                       .request_timeout = std::chrono::seconds(settings.timeout_secs),
                       .max_retries = settings.max_retries};

    auto runtime = rt::Runtime::create(2, 2);
    asio::signal_set signals(runtime->context(), SIGINT, SIGTERM);
    std::atomic<bool> interrupted{false};
    auto on_signal = [&live, &interrupted](std::error_code ec, int) {
        if (ec) return;
        interrupted = true;
        live->cancel.cancel();
    };
    signals.async_wait(on_signal);

    auto started = std::chrono::steady_clock::now();
    std::promise<RunOutcome> promise;
    auto outcome_future = promise.get_future();
    auto done = [&promise](std::exception_ptr e, RunOutcome out) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                out.kind = RunOutcome::Failed{Failure::words("internal error: " + std::string(ex.what()))};
            } catch (...) {
                out = RunOutcome{RunOutcome::Failed{Failure::words("internal error")}};
            }
        }
        promise.set_value(std::move(out));
    };
    auto init = []() -> Task<void> {
        rt::init();
        co_return;
    };
    asio::co_spawn(runtime->executor(), init(), asio::detached);
    asio::co_spawn(runtime->task_executor(),
                   engine::run_with_restarts(source, host, live, rec.id, options, std::move(resume)), done);

    auto last_print = std::chrono::steady_clock::now();
    while (outcome_future.wait_for(std::chrono::milliseconds(25)) != std::future_status::ready) {
        auto p = live->progress();
        auto now = std::chrono::steady_clock::now();
        if (now - last_print >= std::chrono::milliseconds(250)) {
            last_print = now;
            std::cerr << progress_line(p) << "\n";
        }
    }
    auto out = outcome_future.get();
    std::error_code ignored;
    signals.cancel(ignored);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    nlohmann::ordered_json report;
    std::uint64_t bytes = live->progress().downloaded;
    int status = 1;
    std::optional<Failure> error;
    if (auto* c = out.get<RunOutcome::Completed>()) {
        bytes = c->total;
        if (auto moved = platform::move_file(c->part_path, o.output); !moved) {
            error = moved.error().retold("cannot move the file into place: " + moved.error().text);
            host->finish(DownloadStatus::Failed, error);
        } else {
            if (o.kill_after_move) ::raise(SIGKILL);
            store->delete_download(rec.id);
            report["outcome"] = "completed";
            status = 0;
        }
    } else if (out.is<RunOutcome::Paused>()) {
        host->finish(DownloadStatus::Stopped, std::nullopt);
        report["outcome"] = "paused";
        status = 3;
    } else if (auto* f = out.get<RunOutcome::Failed>()) {
        error = f->text;
        host->finish(DownloadStatus::Failed, error);
    } else {
        error = Failure::words("unexpected outcome");
        host->finish(DownloadStatus::Failed, error);
    }
    if (error) report["outcome"] = "failed";
    report["bytes"] = bytes;
    report["seconds"] = std::round(seconds * 1000.0) / 1000.0;
    report["connections"] = live->most_running.load();
    if (error) report["error"] = error->text;
    runtime->shutdown();
    std::cout << report.dump() << std::endl;
    if (error) std::cerr << *error << "\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_args(argc, argv);
    common::log::set_filter("warn");
    http::init_tls();  // before any thread starts
    return run(options);
}
