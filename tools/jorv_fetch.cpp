// jorv-fetch: one request through the HTTP or FTP transfer source, for developers and scripted checks.
//
//   jorv-fetch [--range FROM-[TO]] [--settings FILE] [--header 'Name: value']... [-o FILE] URL
//
// Prints what the answer told as one JSON line on stdout, writes the body to FILE (or discards it), and
// exits 0; on failure prints the error's text on stderr and exits 1. The line holds, in this order:
// status, totalSize, resumable, finalUrl, fileName, mimeType, etag, lastModified (the first response's
// fields; with --range they are read from the ranged answer). Proxy passwords are taken from the
// settings file's password fields, since a tool has no keychain; user info in URL becomes the login.
// For ftp:// the line has no status and no entity tag (null), and --header is ignored.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <span>
#include <sstream>

#include <asio/bind_cancellation_slot.hpp>

#include "common/async.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "core/net/ftp.hpp"
#include "core/net/http.hpp"
#include "core/net/http_source.hpp"
#include "core/rt.hpp"
#include "core/settings.hpp"
#include "tools/cli.hpp"
#include "tools/test_ca.hpp"

namespace {

using namespace jorv;
using namespace jorv::core;
using common::Task;

struct Report {
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> total_size;
    bool resumable = false;
    std::string final_url;
    std::optional<std::string> file_name;
    std::optional<std::string> mime_type;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};

}  // namespace

template <>
struct jorv::common::json::Record<Report> {
    using T = Report;
    static constexpr auto fields = Fields{
        field("status", &T::status),       field("totalSize", &T::total_size),
        field("resumable", &T::resumable), field("finalUrl", &T::final_url),
        field("fileName", &T::file_name),  field("mimeType", &T::mime_type),
        field("etag", &T::etag),           field("lastModified", &T::last_modified),
    };
};

namespace {

struct Options {
    std::optional<http_source::ByteRange> range;
    std::optional<std::string> settings_file;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> output;
    std::optional<std::string> ca_file;  // test builds: trust only this CA
    std::string url;
};

Options parse_args(int argc, char** argv) {
    Options o;
    tools::Args args(
        argc, argv,
        "jorv-fetch [--range FROM-[TO]] [--settings FILE] [--header 'Name: value']... [-o FILE] URL");
    while (auto a = args.next()) {
        if (*a == "--range") {
            std::string r = args.value();
            auto dash = r.find('-');
            if (dash == std::string::npos) args.fail("--range takes FROM-[TO]");
            auto from = tools::parse_number(std::string_view(r).substr(0, dash));
            auto rest = std::string_view(r).substr(dash + 1);
            auto to = tools::parse_number(rest);
            if (!from || (!rest.empty() && !to) || (to && *to < *from)) args.fail("--range takes FROM-[TO]");
            o.range = http_source::ByteRange{*from, rest.empty() ? std::nullopt : to};
        } else if (*a == "--settings") {
            o.settings_file = args.value();
        } else if (*a == "--header") {
            std::string h = args.value();
            auto colon = h.find(':');
            if (colon == std::string::npos) args.fail("--header takes 'Name: value'");
            o.headers.emplace_back(std::string(http::trim(std::string_view(h).substr(0, colon))),
                                   std::string(http::trim(std::string_view(h).substr(colon + 1))));
        } else if (*a == "-o") {
            o.output = args.value();
#ifdef JORV_TEST_SWITCHES
        } else if (*a == "--ca") {
            o.ca_file = args.value();
#endif
        } else if (a->starts_with("-") && *a != "-") {
            args.fail("unknown option " + std::string(*a));
        } else {
            args.operand(*a);
        }
    }
    o.url = args.url();
    return o;
}

std::expected<Settings, std::string> load_settings(const std::optional<std::string>& file) {
    Settings s;
    if (file) {
        std::ifstream in(*file, std::ios::binary);
        if (!in) return std::unexpected("cannot read " + *file);
        std::ostringstream text;
        text << in.rdbuf();
        auto read = common::json::read<Settings>(text.str());
        if (!read) return std::unexpected(*file + ": " + read.error());
        s = std::move(*read);
    }
    s.normalize();
    return s;
}

// Writes the body in order. It also takes the bytes on the network thread, from the network's own
// buffer or a pipe the socket was spliced into, as a body sends them (the engine's path); a failed write
// ends the fetch either way.
class Sink : public BodySink {
  public:
    explicit Sink(const std::optional<std::string>& path) {
        if (!path) return;
        fd_.reset(common::fs::retry(
            [&] { return ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }));
        if (!fd_) fail("cannot open " + *path + ": " + common::fs::error_text(errno));
    }
    // Safe while the sink takes bytes on the network thread: the text is set before the flag.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    const std::string& error() const { return error_; }
    bool write(std::span<const std::byte> data) {
        if (failed()) return false;
        if (!fd_) return true;
        std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
        if (int err = common::fs::write_all(fd_.get(), bytes)) {
            fail(std::string("write failed: ") + common::fs::error_text(err));
            return false;
        }
        return true;
    }
    // A failed write still takes the bytes: part of them may be out, and the fetch fails anyway.
    Taken take(std::span<const std::byte> data) noexcept override {
        try {
            return {data.size(), !write(data)};
        } catch (...) {
            return {data.size(), true};
        }
    }

    // Bytes left in the pipe stay there for the body to hand out; a discarded body goes to /dev/null, so
    // that it too never enters this process.
    Taken take_spliced(int pipe_fd, std::size_t available) noexcept override {
        if (failed()) return {0, true};
        if (!fd_ && !nowhere_)
            nowhere_.reset(common::fs::retry([] { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }));
        int out = fd_ ? fd_.get() : nowhere_.get();
        if (out < 0) return {0, true, true};
        std::size_t moved = 0;
        while (moved < available) {
            auto r = common::fs::retry([&] {
                return ::splice(pipe_fd, nullptr, out, nullptr, available - moved,
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            });
            if (r > 0) {
                moved += static_cast<std::size_t>(r);
                continue;
            }
            if (moved > 0) break;
            // An output splice cannot write into takes the bytes the ordinary way.
            if (r < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) return {0, true, true};
            fail(std::string("write failed: ") +
                 (r == 0 ? "the pipe ran dry" : common::fs::error_text(errno)));
            return {0, true};
        }
        return {moved, false};
    }

  private:
    void fail(std::string text) {
        error_ = std::move(text);
        failed_.store(true, std::memory_order_release);
    }

    common::fs::Fd fd_;
    common::fs::Fd nowhere_;
    std::string error_;
    std::atomic<bool> failed_{false};
};

// Bounds every wait for an answer or a piece by the request time-out, as the engine does, with one
// timer for the whole fetch rather than one per piece: it cancels whatever `run` awaits when nothing
// moved for that long. Everything runs on one thread, so the signal is emitted where it is bound.
struct Watchdog {
    std::chrono::seconds limit{30};
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    asio::cancellation_signal signal;
    bool fired = false;
    bool done = false;

    void progress() { last = std::chrono::steady_clock::now(); }
    std::string text() const { return "no answer within " + std::to_string(limit.count()) + " s"; }
};

Task<void> watch(Watchdog& dog) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!dog.done) {
        timer.expires_after(std::chrono::milliseconds(250));
        co_await timer.async_wait(common::use_tuple);
        if (!dog.done && std::chrono::steady_clock::now() - dog.last >= dog.limit) {
            dog.fired = true;
            dog.signal.emit(asio::cancellation_type::terminal);
            co_return;
        }
    }
}

Task<int> run(Options o, Watchdog& dog) {
    auto settings = load_settings(o.settings_file);
    if (!settings) {
        std::cerr << settings.error() << "\n";
        co_return 1;
    }
    MemorySecrets secrets;
    const auto& p = settings->proxy;
    if (p.http) secrets.set("proxy:http", p.http->password);
    if (p.https) secrets.set("proxy:https", p.https->password);
    if (p.socks) secrets.set("proxy:socks", p.socks->password);

    if (p.ftp) secrets.set("proxy:ftp", p.ftp->password);

    std::string scheme = o.url.substr(0, o.url.find(':'));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool is_ftp = scheme == "ftp" || scheme == "ftps";
    http::Clients clients;
#ifdef JORV_TEST_SWITCHES
    // A local TLS server of a bench or test, signed by a CA of its own.
    if (o.ca_file) http::TestHooks::trust_ca(clients, *o.ca_file);
#endif
    std::shared_ptr<Source> source;
    if (is_ftp) {
        auto made =
            ftp::source(o.url, std::nullopt, std::nullopt, std::chrono::seconds(settings->timeout_secs),
                        std::nullopt, *settings, secrets);
        if (!made) {
            std::cerr << made.error() << "\n";
            co_return 1;
        }
        source = std::move(*made);
    } else {
        auto client = clients.get(*settings, secrets);
        if (!client) {
            std::cerr << client.error() << "\n";
            co_return 1;
        }
        auto args = http_source::args_for_address(o.url);
        args.headers = http::base_headers(settings->effective_user_agent(), std::nullopt, o.headers);
        args.client = *client;
        source = std::make_shared<HttpSource>(std::move(args));
    }
    dog.limit = std::chrono::seconds(settings->timeout_secs);
    dog.progress();
    auto fail = [&dog](const FetchError& e) {
        std::cerr << (dog.fired ? dog.text() : e.message()) << "\n";
        return 1;
    };

    Report report;
    std::unique_ptr<Body> body;
    if (o.range) {
        auto opened = co_await source->open(o.range->from, o.range->to);
        if (!opened) co_return fail(opened.error());
        body = std::move(*opened);
    }
    if (o.range && is_ftp) {
        // An FTP body tells nothing beyond its bytes.
        report.resumable = true;
        report.final_url = o.url;
    } else if (o.range) {
        auto meta = http::ResponseMeta::from_response(static_cast<HttpBody&>(*body).response());
        report.status = meta.status;
        report.total_size = meta.content_range ? meta.content_range->total : meta.content_length;
        report.resumable = meta.status == 206;
        report.final_url = meta.url;
        report.file_name = meta.content_disposition;
        report.mime_type = meta.mime();
        report.etag = meta.etag;
        report.last_modified = meta.last_modified;
    } else {
        auto first = co_await source->first();
        if (!first) co_return fail(first.error());
        auto& fr = first->first;
        body = std::move(first->second);
        if (!is_ftp) report.status = static_cast<HttpBody&>(*body).response().status();
        report.total_size = fr.total_size;
        report.resumable = fr.resumable;
        report.final_url = fr.final_url;
        report.file_name = fr.file_name;
        report.mime_type = fr.mime_type;
        report.etag = fr.etag;
        report.last_modified = fr.last_modified;
    }
    std::cout << common::json::write(report) << std::endl;

    auto sink = std::make_shared<Sink>(o.output);
    if (sink->failed()) {
        std::cerr << sink->error() << "\n";
        co_return 1;
    }
    body->send_to(sink);
    for (;;) {
        auto piece = co_await body->chunk();
        if (sink->failed()) {
            std::cerr << sink->error() << "\n";
            co_return 1;
        }
        if (!piece) co_return fail(piece.error());
        if (!*piece) break;
        dog.progress();
        if (!sink->write(**piece)) {
            std::cerr << sink->error() << "\n";
            co_return 1;
        }
        if (!(*piece)->empty()) body->send_to(sink);
    }
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    http::init_tls();
    Options options = parse_args(argc, argv);
    // One worker thread: the watchdog and the fetch share it (see Watchdog).
    auto runtime = rt::Runtime::create(1, 1);
    Watchdog dog;
    std::promise<int> done;
    auto finished = [&done, &dog](std::exception_ptr e, int rc) {
        dog.done = true;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                std::cerr << "internal error: " << ex.what() << "\n";
            }
            rc = 1;
        }
        done.set_value(rc);
    };
    asio::co_spawn(runtime->task_executor(), run(std::move(options), dog),
                   asio::bind_cancellation_slot(dog.signal.slot(), std::move(finished)));
    asio::co_spawn(runtime->task_executor(), watch(dog), asio::detached);
    int rc = done.get_future().get();
    runtime->shutdown();
    return rc;
}
