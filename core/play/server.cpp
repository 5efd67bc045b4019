#include "core/play/server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include <unistd.h>

#include <openssl/crypto.h>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/fmt.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/wire.hpp"
#include "core/engine/play.hpp"
#include "core/manager/inner.hpp"
#include "core/net/http1.hpp"
#include "core/play/hub.hpp"
#include "core/play/media.hpp"
#include "core/play/peer_owner.hpp"
#include "core/play/respond.hpp"
#include "core/rt.hpp"

namespace jorv::core::play {

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using common::Task;

constexpr std::size_t kReadStep = 2048;
constexpr std::size_t kHeadLimit = 32 * 1024;
// A head comes in one go from a real player; the connection does not count until it has come.
constexpr auto kHeadWait = 5000ms;
// A player that takes nothing for this long has gone; a paused one asks again when it goes on.
constexpr auto kWriteWait = 30000ms;
constexpr std::uint64_t kHttpChunk = 1024 * 1024;
constexpr std::uint64_t kSchemeChunk = 2 * 1024 * 1024;
constexpr int kMaxConnections = 64;
// Every open connection, whatever its stage, counted before its peer is looked at.
constexpr int kMaxOpen = 256;

std::atomic<double> time_scale{1.0};
std::atomic<int> connections{0};
std::atomic<int> open_connections{0};

spdlog::logger& log() {
    return common::log::get("player");
}

bool same_token(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Head {
    std::string method, target;
    std::optional<std::string> range;
    bool malformed = false;
};

Head parse_head(std::string_view raw) {
    auto read = http1::parse_request_head(common::utf8::lossy(raw));
    Head h{std::move(read.method), std::move(read.target), std::nullopt, read.malformed};
    if (auto range = read.field("range")) h.range = std::string(*range);
    return h;
}

// 499 (the request ended before its answer) has no phrase of its own.
// All of `bytes`; false on an error, or when the peer takes nothing for the write limit.
Task<bool> write_all(tcp::socket& s, asio::const_buffer bytes) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (bytes.size() > 0) {
        timer.expires_after(scaled(kWriteWait));
        auto r = co_await common::race(s.async_write_some(bytes, common::use_tuple),
                                       timer.async_wait(common::use_tuple));
        if (r.index() != 0) co_return false;
        auto [ec, n] = std::get<0>(r);
        if (ec) co_return false;
        bytes += n;
    }
    co_return true;
}

Task<void> write_text(tcp::socket& s, std::string text) {
    co_await write_all(s, asio::buffer(text));
}

// A Range value as both doors read it: one whose end lies before its start is no range (the whole file).
std::optional<ByteRange> range_of(std::string_view value) {
    auto range = parse_range(value);
    if (range && range->end && *range->end < range->start) return std::nullopt;
    return range;
}

SocketEnd end_of(const tcp::endpoint& e) {
    SocketEnd out;
    if (e.address().is_v4()) out.address = e.address().to_v4().to_bytes();
    out.port = e.port();
    return out;
}

// Whether the process at the other end runs as this program's user; anyone on the machine can connect.
// The kernel is asked for that one socket, at once and on this thread: the blocking pool moves finished
// files, and no stranger's churn may queue work there.
bool peer_is_ours(const tcp::socket& s) {
    std::error_code ec_local, ec_remote;
    auto local = s.local_endpoint(ec_local);
    auto remote = s.remote_endpoint(ec_remote);
    if (ec_local || ec_remote || !remote.address().is_v4()) return false;
    return socket_is_users(end_of(remote), end_of(local), ::geteuid());
}

// The path a request's target names on this server. The player's own tools send every request as to a
// proxy, with the whole address: this server's own origin is its path, and any other names a place this
// server never goes to (nothing, which no route takes).
std::string_view own_path(std::string_view target, std::uint16_t port) {
    if (target.starts_with('/')) return target;
    auto origin = fmt::format("http://127.0.0.1:{}/", port);
    if (!target.starts_with(origin)) return {};
    return target.substr(origin.size() - 1);
}

// The route of "/<secret>/<id>/<route>" when the secret is that download's and it is being played.
std::optional<Route> gate(Inner& inner, std::string_view path) {
    if (!path.starts_with('/')) return std::nullopt;
    path.remove_prefix(1);
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto given = path.substr(0, slash);
    auto route = parse_route(path.substr(slash + 1));
    if (!route) return std::nullopt;
    auto secret = play::hub(inner).secret_of(route->id);
    if (!secret || !same_token(given, *secret) || !play::hub(inner).serves(route->id)) return std::nullopt;
    return route;
}

std::string short_answer(std::uint16_t status, std::optional<std::uint64_t> total416) {
    http1::Fields fields{{"Content-Length", "0"}};
    if (total416) fields.emplace_back("Content-Range", fmt::format("bytes */{}", *total416));
    fields.emplace_back("Connection", "close");
    return http1::response_head(status, fields);
}

// Fires `stop` when the peer closes its side.
Task<void> watch_peer(std::shared_ptr<tcp::socket> s, rt::CancelToken stop) {
    std::array<char, 256> buf;
    for (;;) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), common::use_tuple);
        if (ec) break;
    }
    stop.cancel();
}

// Reads the head up to its blank line; none on end of input, an error, an over-long head or the time limit.
Task<std::optional<std::string>> read_head(tcp::socket& s) {
    std::string got;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(scaled(kHeadWait));
    auto reading = [&]() -> Task<bool> {
        std::array<char, kReadStep> buf;
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), common::use_tuple);
            if (ec) co_return false;
            got.append(buf.data(), n);
            if (got.find("\r\n\r\n") != std::string::npos) co_return true;
            if (got.size() > kHeadLimit) co_return false;
        }
    };
    auto r = co_await common::race(reading(), timer.async_wait(common::use_tuple));
    if (r.index() != 0 || !std::get<0>(r)) co_return std::nullopt;
    got.resize(got.find("\r\n\r\n") + 4);
    co_return got;
}

Task<void> serve_connection(std::shared_ptr<Inner> inner, std::shared_ptr<tcp::socket> s) {
    // The peer watcher shares the socket: closing it here ends the watcher's read too.
    struct Done {
        std::shared_ptr<tcp::socket> s;
        bool counted = false;
        ~Done() {
            std::error_code ec;
            s->shutdown(tcp::socket::shutdown_both, ec);
            s->close(ec);
            if (counted) connections.fetch_sub(1);
            open_connections.fetch_sub(1);
        }
    } done{s};
    auto raw = co_await read_head(*s);
    if (!raw) co_return;
    auto head = parse_head(*raw);
    std::error_code ec;
    auto path = own_path(head.target, s->local_endpoint(ec).port());
    path = path.substr(0, path.find('?'));
    auto route = gate(*inner, path);
    if (!route) co_return co_await write_text(*s, short_answer(404, std::nullopt));
    // Only a request that may be served holds one of the places.
    if (connections.fetch_add(1) >= kMaxConnections) {
        connections.fetch_sub(1);
        co_return;
    }
    done.counted = true;
    if (head.malformed) co_return co_await write_text(*s, short_answer(400, std::nullopt));
    bool is_head = head.method == "HEAD";
    if (head.method != "GET" && !is_head) co_return co_await write_text(*s, short_answer(405, std::nullopt));

    std::optional<ByteRange> range;
    if (head.range) range = range_of(*head.range);
    auto stop = play::hub(*inner).closed_token(route->id).child();
    rt::spawn(watch_peer(s, stop));
    bool chunked = route->is<Route::File>() || route->is<Route::Track>();
    PlayRequest req{*route, range, range ? range->start : 0,
                    chunked ? std::optional<std::uint64_t>(kHttpChunk) : std::nullopt, stop};
    auto reply = co_await respond(inner, req);
    if (reply.status >= 400) {
        std::optional<std::uint64_t> total;
        if (reply.status == 416 && reply.range) total = reply.range->total;
        co_return co_await write_text(*s, short_answer(reply.status, total));
    }
    auto status = reply.status;
    // A download's type can be its server's text.
    auto type = common::wire::header_value(reply.content_type) ? reply.content_type
                                                               : std::string("application/octet-stream");
    http1::Fields fields{
        {"Content-Type", type}, {"Access-Control-Allow-Origin", "*"}, {"Connection", "close"}};
    std::optional<std::uint64_t> last;
    if (!reply.range) {
        if (status != 204) fields.emplace_back("Content-Length", std::to_string(reply.body.size()));
    } else if (reply.range->total) {
        auto total = *reply.range->total;
        if (chunked) fields.emplace_back("Accept-Ranges", "bytes");
        last = range && range->end && *range->end <= total - 1 ? *range->end : total - 1;
        fields.emplace_back("Content-Length", std::to_string(*last - req.position + 1));
        if (range) {
            status = 206;
            fields.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", req.position, *last, total));
        } else {
            status = 200;
        }
    } else {
        status = 200;
    }
    auto text = http1::response_head(status, fields);
    if (!co_await write_all(*s, asio::buffer(text)) || is_head) co_return;
    for (;;) {
        if (!co_await write_all(*s, asio::buffer(reply.body)) || !reply.range) co_return;
        req.position += reply.body.size();
        if (reply.body.empty()) co_return;
        if (range && range->end && req.position > *range->end) co_return;
        reply = co_await respond(inner, req);
        if (reply.status >= 400 || reply.body.empty()) co_return;
    }
}

Task<void> accept_loop(std::weak_ptr<Inner> weak, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(common::use_tuple);
        if (ec) {
            auto e = ec.value();
            if (e == EMFILE || e == ENFILE || e == ECONNABORTED || e == EINTR) {
                asio::steady_timer pause(co_await asio::this_coro::executor);
                pause.expires_after(100ms);
                co_await pause.async_wait(common::use_tuple);
                continue;
            }
            log().warn("the player server stopped accepting: {}", ec.message());
            co_return;
        }
        auto inner = weak.lock();
        if (!inner) co_return;
        if (open_connections.load() >= kMaxOpen || !peer_is_ours(socket)) {
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        open_connections.fetch_add(1);
        rt::spawn(serve_connection(std::move(inner), std::make_shared<tcp::socket>(std::move(socket))));
    }
}

std::vector<std::pair<std::string, std::string>> common_headers() {
    return {{"Access-Control-Allow-Origin", "*"},
            {"Access-Control-Allow-Headers", "Range"},
            {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
            {"Cache-Control", "no-store"}};
}

bool visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

}  // namespace

void set_time_scale(double factor) {
    time_scale.store(factor);
}

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(limit.count()) * time_scale.load()));
}

std::optional<std::uint16_t> play_address(const std::shared_ptr<Inner>& inner) {
    std::weak_ptr<Inner> weak = inner;
    return play::hub(*inner).start_server([&]() -> std::optional<std::uint16_t> {
        try {
            auto rt = inner->runtime();
            auto acceptor = std::make_shared<tcp::acceptor>(rt->executor());
            tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
            acceptor->open(at.protocol());
            acceptor->bind(at);
            acceptor->listen();
            auto port = acceptor->local_endpoint().port();
            // No remux runs before the server: the subtitles of an earlier start are left-overs.
            clear_subtitle_folder(*inner);
            asio::co_spawn(rt->task_executor(), accept_loop(weak, acceptor), asio::detached);
            return port;
        } catch (const std::system_error& e) {
            log().warn("cannot start the player server: {}", e.what());
            return std::nullopt;
        }
    });
}

std::vector<std::string> play_urls_for(const Inner& inner, std::uint64_t id, std::string_view route) {
    std::vector<std::string> out{fmt::format("jorvplay://localhost/{}/{}", id, route)};
    if (auto port = play::hub(inner).server_port()) {
        if (auto secret = play::hub(inner).secret(id); !secret.empty())
            out.push_back(fmt::format("http://127.0.0.1:{}/{}/{}/{}", *port, secret, id, route));
    }
    return out;
}

namespace {

// The failure flag the player goes by: the run failed, or the player was sent to the site tool's files
// and the tool has named none yet (the engine's webm case). Reading the tool's files is no failure.
bool play_failed(const PlayHandle& handle) {
    return handle.failed() || (handle.by_tool.load() && handle.growing().empty());
}

// The HTTP address among a route's addresses, when the server runs.
std::optional<std::string> http_of(const std::vector<std::string>& urls) {
    if (urls.size() > 1) return urls.back();
    return std::nullopt;
}

PlayInfo play_info_of(const std::shared_ptr<Inner>& inner, std::uint64_t id, const DownloadRecord* rec) {
    PlayInfo info;
    info.mode = PlayMode::Preparing;
    info.name = rec->file_name;
    info.audio_only = rec->media_audio_only || mime_for(rec->file_name).starts_with("audio/") ||
                      (rec->mime && rec->mime->starts_with("audio/"));
    play_address(inner);
    auto handle = play::play_handle(*inner, id);
    bool completed = rec->status == DownloadStatus::Completed;
    bool failed = handle && play_failed(*handle);
    if (failed && !completed) {
        info.mode = PlayMode::Unavailable;
        return info;
    }
    std::vector<GrowingPart> growing;
    std::vector<PlayTrack> tracks;
    if (handle && !failed) {
        growing = handle->growing();
        if (!growing.empty() && handle->tracks().empty()) {
            auto pieces = handle->growing_as_pieces();
            if (pieces) {
                handle->set_stream(std::move(*pieces), std::nullopt);
            } else if (pieces.error() == NoPieces::NotYet) {
                return info;
            }
        }
        tracks = handle->tracks();
    }
    auto track = [&](std::string_view kind) {
        return play_urls_for(*inner, id, "track/" + std::string(kind));
    };
    if (!tracks.empty()) {
        info.mode = PlayMode::Stream;
        info.video = play_urls_for(*inner, id, "hls/master.m3u8");
        info.external = http_of(info.video);
        if (growing.size() == 1) {
            info.external = http_of(track(growing.front().kind));
        } else if (growing.size() > 1) {
            info.external = http_of(track("video"));
            info.external_audio = http_of(track("audio"));
        }
        return info;
    }
    if (growing.size() > 1) {
        info.mode = PlayMode::Tracks;
        info.video = track("video");
        info.audio = track("audio");
        info.external_audio = http_of(info.audio);
    } else if (growing.size() == 1) {
        info.mode = PlayMode::File;
        info.video = track(growing.front().kind);
    } else if (rec->kind == Kind::Http || rec->kind == Kind::Ftp || completed) {
        info.mode = PlayMode::File;
        info.video = play_urls_for(*inner, id, "file/" + escape_name(rec->file_name));
    }
    info.external = http_of(info.video);
    return info;
}

}  // namespace

std::expected<PlayInfo, std::string> play_urls(const std::shared_ptr<Inner>& inner, std::uint64_t id) {
    auto rec = inner->record(id);
    if (!rec) return std::unexpected("no such download");
    auto info = play_info_of(inner, id, &*rec);
    // A finished file goes to outside programs as itself: a player that takes files only can open it,
    // it still plays when this program has quit, and ffmpeg and ffprobe read it without the server.
    if (rec->status == DownloadStatus::Completed) {
        info.external = (std::filesystem::path(rec->save_dir) / rec->file_name).string();
        info.external_audio.reset();
    }
    return info;
}

Task<SchemeResponse> handle_scheme(std::shared_ptr<Inner> inner, std::string method, std::string path,
                                   std::optional<std::string> range_header) {
    SchemeResponse out;
    out.headers = common_headers();
    if (method == "OPTIONS") {
        out.status = 204;
        co_return out;
    }
    auto route = parse_route(path);
    if (!route || !play::hub(*inner).is_open(route->id)) {
        out.status = 404;
        co_return out;
    }
    std::optional<ByteRange> range;
    if (range_header && visible_ascii(*range_header)) range = range_of(*range_header);
    PlayRequest req{*route, range, range ? range->start : 0, kSchemeChunk,
                    play::hub(*inner).closed_token(route->id)};
    auto reply = co_await respond(inner, req);
    out.status = reply.status;
    out.body = std::move(reply.body);
    out.headers.emplace_back("Content-Type", reply.content_type);
    if (reply.range) {
        auto total = reply.range->total ? std::to_string(*reply.range->total) : std::string("*");
        if (reply.status == 416 && reply.range->total) {
            out.headers.emplace_back("Content-Range", "bytes */" + total);
        } else {
            out.headers.emplace_back("Accept-Ranges", "bytes");
            out.headers.emplace_back(
                "Content-Range", fmt::format("bytes {}-{}/{}", reply.range->first, reply.range->last, total));
        }
    }
    co_return out;
}

}  // namespace jorv::core::play
