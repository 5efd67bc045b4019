#include "tests/servers/fault_server.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <tuple>

#include <openssl/evp.h>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "common/async.hpp"
#include "common/http_status.hpp"
#include "tests/servers/listener.hpp"

namespace jorv::testservers {

using asio::ip::tcp;
using common::Task;

namespace {

// The sizes are compared first because std::equal reads b for as long as a lasts. The casts matter
// since std::tolower is undefined for negative char values.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The whole trimmed text must be a decimal number. from_chars stops at the first other character,
// so the pointer check refuses "12x", and the error code refuses values over 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Writes two lower-case digits for each byte, high half first, the form in which Digest values are
// compared as text.
std::string hex_digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    std::string hex;
    static const char* d = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        hex += d[out[i] >> 4];
        hex += d[out[i] & 15];
    }
    return hex;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so those are cut off again: "YTo=" decodes
// to 3 bytes, one '=' is subtracted, and "a:" remains.
std::string base64_decode(std::string_view in) {
    std::string out(in.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    // Bad input becomes an empty string, which cannot match a login because user:password holds at
    // least the colon.
    if (n < 0) return {};
    std::size_t pad = 0;
    if (in.size() >= 1 && in.back() == '=') ++pad;
    if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// key=value and key="value" pairs of an Authorization header.
std::map<std::string, std::string> auth_params(std::string_view s) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
        auto eq = s.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string key(trim(s.substr(i, eq - i)));
        // Keys are lower-cased so that authorised can look them up in one spelling.
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        i = eq + 1;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i++];
            }
            ++i;
        } else {
            // An unquoted value runs to the next comma, which the skip at the top of the loop then
            // passes over.
            auto end = s.find(',', i);
            value = std::string(
                trim(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
            i = end == std::string_view::npos ? s.size() : end;
        }
        // When a key is repeated, its last value stays.
        out[key] = value;
    }
    return out;
}

}  // namespace

// Gives the first header of that name, in any case; further ones of the same name can be seen in
// headers.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequal(n, name)) return v;
    return std::nullopt;
}

struct FaultServer::Impl {
    // Guards the maps, the log and both counts. The listener is set once by the constructor and
    // read without it.
    mutable std::mutex mutex;
    std::map<std::string, Route> routes;
    // Counts each request to a known route, scripted and refused ones included, and so picks the
    // script step. served rises just for requests that get as far as the file, so a 401 uses up a
    // step of the script but no file version.
    std::map<std::string, std::size_t> hits;    // requests per path
    std::map<std::string, std::size_t> served;  // file answers per path
    std::map<std::string, std::size_t> nonces;  // challenges issued per path (rotating nonces)
    std::vector<RecordedRequest> log;
    std::size_t connection_count = 0;
    std::size_t abandoned = 0;
    std::optional<Listener> listener;  // the last member: stopped before what its sessions use goes

    // What session needs to deliver one answer. head still lacks the blank line that ends it.
    // close_after and stall_after count bytes of the body before chunk framing, and reset matters
    // only if the body is really cut.
    struct Answer {
        std::string head;
        std::string body;
        bool chunked = false;
        bool close = false;
        std::optional<std::size_t> close_after;
        std::optional<std::size_t> stall_after;
        bool reset = false;
    };

    // A status without a known phrase gets the word "Status", so that the status line keeps its
    // three parts.
    static std::string head_of(int status, const Headers& headers) {
        auto phrase = common::http_reason_phrase(status);
        std::string h = "HTTP/1.1 " + std::to_string(status) + " " +
                        std::string(phrase.empty() ? "Status" : phrase) + "\r\n";
        for (const auto& [n, v] : headers) h += n + ": " + v + "\r\n";
        return h;
    }

    // The caller must hold the mutex. A challenge passes next = true and moves the count on, while
    // a check passes false and reads it. With the nonce "n", the first challenge carries n-1 and
    // the second n-2, after which an answer made for n-1 is refused.
    std::string nonce_for(const std::string& path, const Login& login, bool next) {
        if (!login.rotate_nonce) return login.nonce;
        auto& n = nonces[path];
        if (next) ++n;
        return login.nonce + "-" + std::to_string(n);
    }

    // Digest logins are checked by computing the response again from the known password and
    // comparing the text. The caller must hold the mutex, because nonce_for reads the shared
    // counters.
    bool authorised(const std::string& path, const Login& login, const RecordedRequest& req) {
        auto value = req.header("Authorization");
        if (!value) return false;
        std::string_view v = *value;
        if (login.scheme == Login::Scheme::Basic) {
            if (v.size() < 6 || !iequal(v.substr(0, 6), "basic ")) return false;
            return base64_decode(trim(v.substr(6))) == login.user + ":" + login.password;
        }
        if (v.size() < 7 || !iequal(v.substr(0, 7), "digest ")) return false;
        auto p = auth_params(v.substr(7));
        // Looking up a missing key in the map gives an empty string, so an absent field fails as a
        // mismatch.
        if (p["username"] != login.user || p["realm"] != login.realm ||
            p["nonce"] != nonce_for(path, login, false))
            return false;
        // The uri must equal the request target, query included, so credentials computed for one
        // address fail on another.
        if (p["uri"] != req.target) return false;
        if (login.opaque && p["opaque"] != *login.opaque) return false;
        std::string alg = login.algorithm;
        std::string upper = alg;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The prefix test also takes in SHA-256-sess; other names use MD5.
        const EVP_MD* md = upper.starts_with("SHA-256") ? EVP_sha256() : EVP_md5();
        auto digest = [md](std::string_view s) { return hex_digest(md, s); };
        std::string ha1 = digest(login.user + ":" + login.realm + ":" + login.password);
        // The session variants mix both nonces into the first hash, so it changes with each nonce.
        if (upper.ends_with("-SESS")) ha1 = digest(ha1 + ":" + p["nonce"] + ":" + p["cnonce"]);
        std::string qop = p.count("qop") ? p["qop"] : "";
        // auth-int covers the request body as well, which is why session must have read the body
        // before an answer is chosen.
        std::string ha2 = qop == "auth-int" ? digest(req.method + ":" + p["uri"] + ":" + digest(req.body))
                                            : digest(req.method + ":" + p["uri"]);
        // Without a qop the older, shorter formula applies, which leaves out nc and cnonce.
        std::string expected =
            qop.empty()
                ? digest(ha1 + ":" + p["nonce"] + ":" + ha2)
                : digest(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + qop + ":" + ha2);
        return p["response"] == expected;
    }

    // Where a Range header asks to start and end, in a file of `size` bytes; none when it asks nothing
    // this server understands (the whole file is sent then).
    static std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> asked_from(
        std::string_view spec, std::uint64_t size) {
        if (!spec.starts_with("bytes=")) return std::nullopt;
        spec.remove_prefix(6);
        auto dash = spec.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        // A leading dash asks for the last bytes: -30 of 100 starts at 70, and asking for more
        // than the file holds starts at 0. -0 gives a start equal to the size, which answer_for
        // turns into a 416.
        if (dash == 0) {
            auto n = number(spec.substr(1));
            if (!n) return std::nullopt;
            return std::pair{size > *n ? size - *n : 0, std::optional<std::uint64_t>()};
        }
        auto from = number(spec.substr(0, dash));
        if (!from) return std::nullopt;
        // Stays empty for an open range such as "bytes=10-", and also when number cannot read the
        // end.
        std::optional<std::uint64_t> to;
        if (dash + 1 < spec.size()) to = number(spec.substr(dash + 1));
        return std::pair{*from, to};
    }

    // The bytes a route serves for an asked range it can answer, shifted as the route says.
    static std::pair<std::uint64_t, std::uint64_t> served_range(
        const Route& r, std::pair<std::uint64_t, std::optional<std::uint64_t>> asked, std::uint64_t size) {
        // Computed signed because the shift may be negative. For 100 bytes, an asked 10-19 and a
        // shift of 5, the start becomes 15; the end becomes 24 with shift_end and stays 19
        // without.
        std::int64_t shifted = static_cast<std::int64_t>(asked.first) + r.range_shift;
        // Needs a size of at least 1, or the upper bound would fall below the lower. answer_for
        // sees to that by refusing starts at or past the end.
        auto from = static_cast<std::uint64_t>(
            std::clamp<std::int64_t>(shifted, 0, static_cast<std::int64_t>(size) - 1));
        std::optional<std::uint64_t> end = asked.second;
        if (end && r.shift_end)
            end = static_cast<std::uint64_t>(
                std::max<std::int64_t>(static_cast<std::int64_t>(*end) + r.range_shift, 0));
        auto to = end ? std::min<std::uint64_t>(*end, size - 1) : size - 1;
        // A shifted start may pass an unshifted end: 10-12 moved by 5 starts at 15, so one byte is
        // served. Without this the length in answer_for would wrap around.
        return {from, std::max(from, to)};
    }

    // Tells a 206's range as the route says: a Content-Range header, nothing, or a multipart body.
    static void frame_range(const Route& r, std::uint64_t from, std::uint64_t to, std::uint64_t size,
                            Headers& h, std::string& body) {
        std::string range = "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                            (r.total_unknown ? std::string("*") : std::to_string(size));
        switch (r.range_form) {
            case Route::RangeForm::Labelled:
                h.emplace_back("Content-Range", range);
                break;
            case Route::RangeForm::Unlabelled:
                break;
            case Route::RangeForm::Multipart: {
                const std::string boundary = "jorv-test-part";
                // The range is told inside the part here, so the outer headers carry no
                // Content-Range.
                body = "--" + boundary + "\r\nContent-Type: " + r.content_type +
                       "\r\nContent-Range: " + range + "\r\n\r\n" + body + "\r\n--" + boundary + "--\r\n";
                // Relies on answer_for having put Content-Type first in the list.
                h[0] = {"Content-Type", "multipart/byteranges; boundary=" + boundary};
                break;
            }
        }
    }

    // Chooses in a fixed order: script, login, redirect, file. The lock is held throughout because
    // the helpers read and change the counters; they must not lock again, since std::mutex is not
    // recursive.
    Answer answer_for(const RecordedRequest& req) {
        std::lock_guard lock(mutex);
        // The query plays no part in finding the route. Without a '?' find gives npos, and substr
        // then takes the whole target.
        std::string path = req.target.substr(0, req.target.find('?'));
        auto it = routes.find(path);
        Answer a;
        if (it == routes.end()) {
            a.head = head_of(404, {{"Content-Length", "9"}});
            a.body = "not found";
            return a;
        }
        const Route& r = it->second;
        std::size_t hit = hits[path]++;
        // Status 0 in a script lets that request through to the normal answer: with 503, 0, 503
        // the second request is served as usual. So are the requests after the script's end.
        if (hit < r.script.size() && r.script[hit].status != 0) {
            const auto& s = r.script[hit];
            Headers h = s.headers;
            h.emplace_back("Content-Length", std::to_string(s.body.size()));
            a.head = head_of(s.status, h);
            a.body = s.body;
            return a;
        }
        if (r.login && !authorised(path, *r.login, req)) {
            Headers h;
            // Ready-made challenges replace the built one, each in its own header, and leave the
            // nonce count as it is.
            if (!r.login->challenges.empty()) {
                for (const auto& c : r.login->challenges) h.emplace_back("WWW-Authenticate", c);
            } else if (r.login->scheme == Login::Scheme::Basic) {
                h.emplace_back("WWW-Authenticate", "Basic realm=\"" + r.login->realm + "\"");
            } else {
                std::string c = "Digest realm=\"" + r.login->realm + "\", nonce=\"" +
                                nonce_for(path, *r.login, true) + "\", algorithm=" + r.login->algorithm;
                if (r.login->qop) c += ", qop=\"" + *r.login->qop + "\"";
                if (r.login->opaque) c += ", opaque=\"" + *r.login->opaque + "\"";
                h.emplace_back("WWW-Authenticate", c);
            }
            h.emplace_back("Content-Length", "12");
            a.head = head_of(401, h);
            a.body = "unauthorized";
            return a;
        }
        if (r.redirect) {
            a.head = head_of(r.redirect->first, {{"Location", r.redirect->second}, {"Content-Length", "0"}});
            return a;
        }

        // The first file answer uses version 0, and after the last version that one stays: two
        // versions give 0, 1, 1. The count rises before the range is looked at, so HEAD requests
        // and 416 answers use up a version too.
        std::size_t k = served[path]++;
        FileVersion file = r.versions.empty() ? FileVersion{r.content, r.etag, r.last_modified}
                                              : r.versions[std::min(k, r.versions.size() - 1)];
        const std::uint64_t size = file.content.size();
        // Content-Type must stay the first entry, because frame_range overwrites entry 0 for
        // multipart bodies.
        Headers h{{"Content-Type", r.content_type}};
        if (file.etag) h.emplace_back("ETag", *file.etag);
        if (file.last_modified) h.emplace_back("Last-Modified", *file.last_modified);
        if (r.accept_ranges_header) h.emplace_back("Accept-Ranges", r.ranges ? "bytes" : "none");
        for (const auto& e : r.extra_headers) h.push_back(e);

        int status = 200;
        // An empty file gets 0 for its last byte, as size - 1 would wrap around.
        std::uint64_t from = 0, to = size ? size - 1 : 0;
        auto range = req.header("Range");
        bool use_range = r.ranges && range.has_value();
        // If-Range must equal the current version's ETag or Last-Modified exactly. Otherwise the
        // range is dropped and the whole file goes out with 200, so a client resuming a changed
        // file starts over.
        if (use_range && r.if_range) {
            if (auto ir = req.header("If-Range"))
                use_range =
                    (file.etag && *ir == *file.etag) || (file.last_modified && *ir == *file.last_modified);
        }
        if (use_range) {
            if (auto asked = asked_from(*range, size)) {
                // Catches each range on an empty file too, so served_range can rely on at least
                // one byte.
                if (asked->first >= size) {
                    Headers e{{"Content-Range", "bytes */" + std::to_string(size)}, {"Content-Length", "0"}};
                    a.head = head_of(416, e);
                    return a;
                }
                status = 206;
                std::tie(from, to) = served_range(r, *asked, size);
            }
        }
        // Both ends are inclusive, hence the + 1: 10 to 19 is ten bytes.
        a.body = size ? file.content.substr(from, to - from + 1) : std::string();
        // Must come before the length is written below, since a multipart body grows by its
        // boundaries and part headers.
        if (status == 206) frame_range(r, from, to, size, h, a.body);
        // Three ways to mark the end of the body: chunks, a length, or closing the connection.
        // Chunking wins over a length when a route sets both.
        if (r.chunked) {
            h.emplace_back("Transfer-Encoding", "chunked");
            a.chunked = true;
        } else if (r.send_length) {
            // Gives the full length even if close_after or stall_after cuts the delivery, so the
            // client can tell that bytes are missing.
            h.emplace_back("Content-Length", std::to_string(a.body.size()));
        } else {
            h.emplace_back("Connection", "close");
            a.close = true;
        }
        a.head = head_of(status, h);
        a.close_after = r.close_after;
        a.stall_after = r.stall_after;
        a.reset = r.reset;
        return a;
    }

    // Sends nothing more; returns when the client closes the connection.
    Task<void> stall(tcp::socket& sock) {
        // Whatever the client still sends is read and thrown away; a read error, which includes
        // the end of the stream, ends the wait.
        char byte;
        for (;;) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(&byte, 1), common::use_tuple);
            (void)n;
            if (ec) break;
        }
        // Locked after the last co_await, so the mutex is not held while the coroutine is
        // suspended.
        std::lock_guard lock(mutex);
        ++abandoned;
    }

    // A cut answer that is to reset its connection does so (no linger: the close sends it); the rest shut
    // down in order.
    static void end_connection(tcp::socket& sock, bool cut, bool reset) {
        // The client may have gone already, so errors while closing are dropped.
        std::error_code ignored;
        if (cut && reset) {
            // With a zero linger the client's read fails with a reset instead of reaching an
            // orderly end.
            sock.set_option(asio::socket_base::linger(true, 0), ignored);
            sock.close(ignored);
        } else {
            sock.shutdown(tcp::socket::shutdown_both, ignored);
        }
    }

    // One coroutine serves a connection for its whole life. buf outlives each turn of the loop
    // because a read may bring in the start of the next request.
    Task<void> session(tcp::socket sock, std::size_t conn) {
        std::string buf;
        for (;;) {
            auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                           common::use_tuple);
            // Also the normal end, when the client closes between two requests.
            if (ec) co_return;
            std::string head = buf.substr(0, n);
            buf.erase(0, n);
            RecordedRequest req;
            req.connection = conn;
            req.at = std::chrono::steady_clock::now();
            std::size_t line_end = head.find("\r\n");
            std::string_view line = std::string_view(head).substr(0, line_end);
            // The target is what lies between the first and the last space. A line without two
            // separate spaces ends the connection unanswered.
            auto sp1 = line.find(' ');
            auto sp2 = line.rfind(' ');
            if (sp1 == std::string_view::npos || sp2 == sp1) co_return;
            req.method = std::string(line.substr(0, sp1));
            req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
            req.version = std::string(line.substr(sp2 + 1));
            std::size_t pos = line_end + 2;
            while (pos < head.size()) {
                auto end = head.find("\r\n", pos);
                if (end == std::string::npos || end == pos) break;
                std::string_view hl = std::string_view(head).substr(pos, end - pos);
                auto colon = hl.find(':');
                if (colon != std::string_view::npos)
                    req.headers.emplace_back(std::string(hl.substr(0, colon)),
                                             std::string(trim(hl.substr(colon + 1))));
                pos = end + 2;
            }
            if (auto cl = req.header("Content-Length")) {
                auto len = number(*cl).value_or(0);
                // Part of the body may have come with the head: with a length of 10 and 4 bytes in
                // buf, 6 more are read.
                if (buf.size() < len) {
                    auto [ec2, n2] = co_await asio::async_read(sock, asio::dynamic_buffer(buf),
                                                               asio::transfer_exactly(len - buf.size()),
                                                               common::use_tuple);
                    (void)n2;
                    if (ec2) co_return;
                }
                req.body = buf.substr(0, len);
                buf.erase(0, len);
            }
            {
                // Logged before the answer is sent, so a client holding an answer finds its
                // request in requests(). The block ends here because answer_for takes the same
                // mutex.
                std::lock_guard lock(mutex);
                log.push_back(req);
            }
            Answer a = answer_for(req);
            bool close_requested = false;
            if (auto c = req.header("Connection"); c && iequal(*c, "close")) close_requested = true;

            std::string out = a.head + "\r\n";
            // An answer to HEAD announces its body but never sends it.
            std::string_view body = req.method == "HEAD" ? std::string_view() : std::string_view(a.body);
            // If both limits are set, the stall wins.
            std::optional<std::size_t> cut;
            if (a.close_after) cut = a.close_after;
            if (a.stall_after) cut = a.stall_after;
            // A limit at or past the end of the body cuts nothing and the connection goes on as
            // normal. HEAD has an empty body here, so it is not cut either.
            if (cut && *cut < body.size())
                body = body.substr(0, *cut);
            else
                cut.reset();
            if (a.chunked) {
                // Pieces of at most 4 KiB, so clients see real chunk boundaries.
                for (std::size_t i = 0; i < body.size(); i += 4096) {
                    auto piece = body.substr(i, 4096);
                    char len[20];
                    // The size line is hexadecimal: 10000 bytes go out as pieces of 1000, 1000 and
                    // 710.
                    std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
                    out += len;
                    out += piece;
                    out += "\r\n";
                }
                // A cut body goes without the closing zero chunk, which is how the client notices
                // that it is incomplete.
                if (!cut && req.method != "HEAD") out += "0\r\n\r\n";
            } else {
                out += body;
            }
            auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), common::use_tuple);
            (void)wn;
            if (wec) co_return;
            // The connection stays open and silent until the client gives up.
            if (cut && a.stall_after) {
                co_await stall(sock);
                co_return;
            }
            if (cut || a.close || close_requested) {
                end_connection(sock, cut.has_value(), a.reset);
                co_return;
            }
        }
    }

    // Numbered at acceptance, so the count never lags a connection the client already made.
    Task<void> accept(tcp::socket sock) {
        // This is a plain function and not a coroutine, so the number is taken during the call
        // itself and not when the session's task first runs.
        std::size_t conn;
        {
            std::lock_guard lock(mutex);
            conn = ++connection_count;
        }
        return session(std::move(sock), conn);
    }
};

FaultServer::FaultServer() : impl_(std::make_shared<Impl>()) {
    // Set up after the rest of Impl exists, since a connection may arrive as soon as the listener
    // runs. The bare pointer holds because the listener is a member of the Impl it points to.
    impl_->listener.emplace("127.0.0.1", std::bind_front(&Impl::accept, impl_.get()));
}

FaultServer::~FaultServer() = default;

std::uint16_t FaultServer::port() const {
    return impl_->listener->port();
}

// The path is appended as it is and needs its leading slash. Another host name can be put in as
// long as it leads to the same machine.
std::string FaultServer::url(std::string_view path, std::string_view host) const {
    return "http://" + std::string(host) + ":" + std::to_string(impl_->listener->port()) + std::string(path);
}

// Replaces a route while the server runs; the log and the connection count are kept.
void FaultServer::route(std::string path, Route route) {
    std::lock_guard lock(impl_->mutex);
    // A route set again starts over: its script and versions count from its first request.
    impl_->hits.erase(path);
    impl_->served.erase(path);
    impl_->nonces.erase(path);
    // path is moved from here, so the erasures that use it have to come first.
    impl_->routes[std::move(path)] = std::move(route);
}

// Returns a copy made under the lock, so sessions can go on logging while the test reads it.
std::vector<RecordedRequest> FaultServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Targets are compared without their query: "/a" finds "/a?x=1", while a path given with a query
// finds nothing.
std::vector<RecordedRequest> FaultServer::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log)
        if (std::string_view(r.target).substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
}

// Rises when a stalled session notices that its client has closed, which can be a moment after the
// client did so.
std::size_t FaultServer::stalls_abandoned() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->abandoned;
}

// Includes connections that sent no request.
std::size_t FaultServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connection_count;
}

}  // namespace jorv::testservers
