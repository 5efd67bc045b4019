/*
 * Speaks the line protocol of an FTP control connection with asio coroutines and picks the data
 * port out of passive-mode answers. command() writes one line and awaits reply(), which builds a
 * Reply from one or more read_line() calls; bytes that arrive past a line's end stay in in_ for
 * the next call. connect() does not read the server's greeting, so the caller takes it with
 * reply() before the first command, or that command would get the greeting as its answer. Commands
 * must not overlap, since replies are matched to them by order alone.
 */
#include "core/net/ftp_wire.hpp"

#include <charconv>

#include <asio/connect.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "common/log.hpp"
#include "common/text_encoding.hpp"
#include "common/utf8.hpp"

namespace jorv::core::ftp {

using asio::ip::tcp;
using common::Task;
using common::use_tuple;

namespace {

// A hostile server must not make a reply grow without bound.
constexpr std::size_t max_line = 8192;
constexpr std::size_t max_lines = 200;

spdlog::logger& wire_log() {
    return common::log::get("ftp");
}

// Control bytes become spaces so that a server's text stays on one line in logs and error
// messages. The bytes of multi-byte UTF-8 characters are above 127 and pass untouched.
std::string clean(std::string_view text) {
    std::string out = common::utf8::lossy(text);
    for (auto& c : out)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Accepts "220", "220 text" and "220-text"; "22" and "2200" give none.
std::optional<int> code_of(std::string_view line) {
    if (line.size() < 3) return std::nullopt;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return std::nullopt;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// The whole text must be a number from 1 to 65535: an empty text, "21x", "0" and "65536" give
// none.
std::optional<std::uint16_t> port_number(std::string_view digits) {
    unsigned v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size() || v == 0 || v > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

ProtocolError unexpected_reply(const Reply& reply) {
    return ProtocolError{reply.line(), reply.code};
}

std::optional<std::uint16_t> pasv_port(std::string_view text) {
    // Six numbers separated by commas, the first one right after a non-digit.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Starts only at the head of a digit run; otherwise a failed "1192,..." would be tried
        // again as "192,...".
        if (text[i] < '0' || text[i] > '9' || (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9')) continue;
        unsigned v[6];
        std::size_t p = i;
        bool ok = true;
        for (int k = 0; k < 6 && ok; ++k) {
            auto r = std::from_chars(text.data() + p, text.data() + text.size(), v[k]);
            if (r.ec != std::errc{} || r.ptr == text.data() + p || v[k] > 255) ok = false;
            p = static_cast<std::size_t>(r.ptr - text.data());
            if (ok && k < 5) {
                if (p >= text.size() || text[p] != ',') ok = false;
                ++p;
            }
        }
        if (!ok) continue;
        // The port is sent as two bytes, high one first: "(192,0,2,1,4,1)" gives 4 * 256 + 1 =
        // 1025.
        unsigned port = v[4] * 256 + v[5];
        if (port == 0) return std::nullopt;
        return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> epsv_port(std::string_view text) {
    auto open = text.find('(');
    // Makes sure that the three delimiters and one more character exist before they are indexed.
    if (open == text.npos || open + 4 >= text.size()) return std::nullopt;
    char d = text[open + 1];
    if (text[open + 2] != d || text[open + 3] != d) return std::nullopt;
    auto digits_begin = open + 4;
    // For "(|||6446|)" the digits start at index 4 and the closing delimiter is found at 8, with
    // ")" right after it.
    auto end = text.find(d, digits_begin);
    if (end == text.npos || end + 1 >= text.size() || text[end + 1] != ')') return std::nullopt;
    return port_number(text.substr(digits_begin, end - digits_begin));
}

Task<std::expected<void, ProtocolError>> Control::connect(const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(socket_.get_executor());
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    // The flag given to connect_kind tells a failed name lookup (true) from a failed connection
    // (false).
    if (rec) co_return std::unexpected(ProtocolError{rec.message(), {}, connect_kind(rec, true)});
    if (endpoints.empty())
        co_return std::unexpected(
            ProtocolError{"could not resolve to any address", {}, FailureKind::NameNotFound});
    auto [ec, ep] = co_await asio::async_connect(socket_, endpoints, use_tuple);
    if (ec) co_return std::unexpected(ProtocolError{ec.message(), {}, connect_kind(ec, false)});
    std::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    co_return std::expected<void, ProtocolError>{};
}

std::expected<tcp::endpoint, std::string> Control::peer() const {
    std::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    return ep;
}

Task<std::expected<std::string, ProtocolError>> Control::read_line() {
    auto [ec, n] =
        co_await asio::async_read_until(socket_, asio::dynamic_buffer(in_, max_line), '\n', use_tuple);
    // A last line cut off before its newline is reported as a closed connection too; the partial
    // text is not returned.
    if (ec == asio::error::eof)
        co_return std::unexpected(ProtocolError{"connection closed by the server", {}});
    if (ec == asio::error::not_found) co_return std::unexpected(ProtocolError{"reply line too long", {}});
    if (ec) co_return std::unexpected(ProtocolError{ec.message(), {}});
    // n counts the newline, so the line is n - 1 characters, while all n leave the buffer.
    std::string line = in_.substr(0, n - 1);
    in_.erase(0, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return line;
}

Task<std::expected<Reply, ProtocolError>> Control::reply() {
    auto first = co_await read_line();
    if (!first) co_return std::unexpected(std::move(first.error()));
    auto code = code_of(*first);
    if (!code)
        co_return std::unexpected(
            ProtocolError{"malformed reply \"" + clean(first->substr(0, 80)) + "\"", {}});
    Reply r{*code, clean(first->size() > 4 ? std::string_view(*first).substr(4) : std::string_view())};
    if (first->size() > 3 && (*first)[3] == '-') {
        // A multi-line reply ends with the line that starts with the same code and a space.
        std::string end = first->substr(0, 3) + " ";
        // Later lines are read and dropped, so only the first line's text reaches the caller. They
        // must still be consumed up to the closing line, or the next command would read them as
        // its own reply.
        for (std::size_t k = 0;; ++k) {
            if (k >= max_lines) co_return std::unexpected(ProtocolError{"reply too long", {}});
            auto next = co_await read_line();
            if (!next) co_return std::unexpected(std::move(next.error()));
            if (next->starts_with(end) || *next == first->substr(0, 3)) break;
        }
    }
    wire_log().debug("< {}", r.line());
    co_return r;
}

// Pass `shown` for a command that carries a password: with it empty, the line itself is logged.
// `line` is a by-value parameter because the write refers to its storage while the coroutine is
// suspended.
Task<std::expected<Reply, ProtocolError>> Control::command(std::string line, std::string_view shown) {
    wire_log().debug("> {}", shown.empty() ? std::string_view(line) : shown);
    line += "\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(line), use_tuple);
    if (ec) co_return std::unexpected(ProtocolError{ec.message(), {}});
    co_return co_await reply();
}

}  // namespace jorv::core::ftp
