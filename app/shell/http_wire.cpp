/*
 * Runs one HTTP/1 connection as a coroutine loop: serve waits for a request head, lets admit judge
 * it, reads the body, hands the request to the route and writes the answer, then goes round again
 * on the same socket until an error or a close. Bytes that arrive beyond one request stay in the
 * buffer for the next. Each serve owns one entry in the shared Connections list and marks it as
 * waiting while it reads a head, which is how make_room tells an idle connection from a busy one.
 * serve adds its entry without checking the cap, so make_room has to be asked first.
 */
#include "app/shell/http_wire.hpp"

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/url.hpp"
#include "common/wire.hpp"
#include "core/net/http1.hpp"

namespace jorv::app::shell::wire {
namespace {

using asio::ip::tcp;
using common::Task;
using common::use_tuple;

constexpr std::size_t kMaxHead = 64 * 1024;
// An idle or trickling peer holds a connection no longer than this.
constexpr auto kHeadDeadline = std::chrono::seconds(10);
// A dropped-files body carries whole list files (each at most 100 MiB).
constexpr std::size_t kMaxBody = 256u * 1024 * 1024;

// Faults that still deserve an answer are kept here as flags, so that serve can refuse them with a
// status; a head that read_head cannot use at all gives none, and the connection ends unanswered.
struct Head {
    Request req;
    std::size_t length = 0;
    bool chunked = false;
    // Two Content-Length fields: the peers on the way may each take another one, so the body's end is
    // anyone's guess.
    bool two_lengths = false;
    bool close_after = false;
    bool malformed = false;
};

// The request line and the headers; none for a head that is not HTTP.
std::optional<Head> read_head(std::string_view text) {
    auto head = core::http1::parse_request_head(text);
    if (head.version.empty()) return std::nullopt;
    Head out;
    out.req.method = std::move(head.method);
    std::string_view target(head.target);
    auto qmark = target.find('?');
    out.req.path = std::string(target.substr(0, qmark));
    if (qmark != std::string_view::npos) out.req.query = std::string(target.substr(qmark + 1));
    out.close_after = head.version == "HTTP/1.0";
    out.malformed = head.malformed;
    bool seen_length = false;
    for (auto& [name, value] : head.fields) {
        if (name == "content-length") {
            out.two_lengths = out.two_lengths || seen_length;
            seen_length = true;
            auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), out.length);
            // The number must fill the whole value: "12a", "-1", an empty value or one too big for
            // size_t all reject the head.
            if (e != std::errc() || p != value.data() + value.size()) return std::nullopt;
        } else if (name == "transfer-encoding") {
            out.chunked = true;  // pages send bodies with a length
        } else if (name == "connection" && common::text::ascii_lower(value) == "close") {
            out.close_after = true;
        }
        out.req.headers.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

// Content-Length comes from the body itself, so a route must not add its own among the response's
// headers.
std::string response_head(const Response& response, bool close_after) {
    bool typed = !response.content_type.empty() && common::wire::header_value(response.content_type);
    core::http1::Fields fields{
        {"Content-Type", typed ? response.content_type : std::string("application/octet-stream")},
        {"Content-Length", std::to_string(response.body.size())}};
    fields.insert(fields.end(), response.headers.begin(), response.headers.end());
    if (close_after) fields.emplace_back("Connection", "close");
    return core::http1::response_head(static_cast<unsigned>(response.status), fields);
}

}  // namespace

// The first match wins: in "a=1&b&a=2", "a" gives "1", "b" gives an empty string and "c" gives
// none.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        auto eq = part.find('=');
        // The split at '&' and '=' comes before decoding, so an encoded separator inside a key or
        // value does not cut it.
        if (common::url::percent_decode(part.substr(0, eq), true) == key)
            return eq == std::string_view::npos ? std::string()
                                                : common::url::percent_decode(part.substr(eq + 1), true);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// The pointer leads into the request and is good only while its headers stay unchanged; null when
// the name is absent.
const std::string* header(const Request& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return &v;
    return nullptr;
}

Response json_response(int status, std::string body) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
}

// The text must be valid UTF-8, since dump throws on anything else.
Response refused(int status, std::string_view why) {
    return json_response(status, nlohmann::json(std::string(why)).dump());
}

// Closing a socket does not shrink the list at once: the entry goes when its serve resumes and
// ends, so the list can briefly exceed the cap. Clearing the waiting flag keeps a second call from
// picking the same connection again.
bool Connections::make_room() {
    if (open_.size() < cap_) return true;
    for (auto& e : open_) {
        if (!e.waiting) continue;
        asio::error_code ignored;
        e.sock->close(ignored);
        e.waiting = false;  // its reader ends with the close and removes it
        return true;
    }
    return false;
}

void Connections::close_all() {
    asio::error_code ignored;
    for (auto& e : open_) e.sock->close(ignored);
}

// The connections object is held by reference and must outlive this coroutine.
Task<void> serve(std::shared_ptr<tcp::socket> sock, Route route, Admit admit, Connections& connections) {
    auto entry = connections.open_.insert(connections.open_.end(), Connections::Entry{sock});
    // Takes the entry out on every way out of the coroutine, exceptions included; list iterators
    // stay valid while other connections come and go.
    struct Leave {
        Connections& c;
        std::list<Connections::Entry>::iterator it;
        ~Leave() { c.open_.erase(it); }
    } leave{connections, entry};
    asio::steady_timer deadline(sock->get_executor());
    std::string buf;
    for (;;) {
        entry->waiting = true;
        deadline.expires_after(kHeadDeadline);
        // A cancelled timer calls this with an error, and the socket then stays open.
        deadline.async_wait([sock](asio::error_code ec) {
            asio::error_code ignored;
            if (!ec) sock->close(ignored);
        });
        auto [ec, n] = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buf, kMaxHead), "\r\n\r\n",
                                                       use_tuple);
        deadline.cancel();
        entry->waiting = false;
        if (ec) co_return;
        auto head = read_head(std::string_view(buf.data(), n));
        if (!head) co_return;
        // n counts the head with its blank line. If 84 bytes came for an 80-byte head with a
        // 10-byte body, 4 stay in the buffer and 6 are still to be read.
        buf.erase(0, n);
        bool close_after = head->close_after;
        Response response;
        // Each refusal below leaves the body unread, and so must close: on a kept connection those
        // bytes would be taken for the next head.
        if (auto refusal = admit(head->req)) {
            // The body, if any, stays unread: the connection cannot go on.
            response = std::move(*refusal);
            close_after = true;
        } else if (head->malformed) {
            response = refused(400, "a malformed header line");
            close_after = true;
        } else if (head->chunked) {
            response = refused(411, "a body needs a Content-Length");
            close_after = true;
        } else if (head->two_lengths) {
            response = refused(400, "more than one Content-Length");
            close_after = true;
        } else if (head->length > kMaxBody) {
            response = refused(413, "the body is too large");
            close_after = true;
        } else {
            if (buf.size() < head->length) {
                auto [rec, rn] =
                    co_await asio::async_read(*sock, asio::dynamic_buffer(buf),
                                              asio::transfer_exactly(head->length - buf.size()), use_tuple);
                if (rec) co_return;
            }
            head->req.body = buf.substr(0, head->length);
            buf.erase(0, head->length);
            auto answer = co_await route(std::move(head->req), sock);
            // The route has taken the socket over and is done with it, so nothing more is written
            // here.
            if (!answer) co_return;
            response = std::move(*answer);
        }
        std::string out = response_head(response, close_after);
        // The buffers only point at the head and the body, which both live in the coroutine until
        // the write is done.
        std::vector<asio::const_buffer> parts{asio::buffer(out), asio::buffer(response.body)};
        auto [wec, wn] = co_await asio::async_write(*sock, parts, use_tuple);
        if (wec || close_after) {
            asio::error_code ignored;
            sock->shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
    }
}

}  // namespace jorv::app::shell::wire
