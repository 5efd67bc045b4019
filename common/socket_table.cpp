/*
 * Turns the text of a kernel socket table into rows and binary addresses. A caller loads the text
 * with read_table, splits it with rows and passes a row's local or remote text to end_of. Rows
 * hold views into the table text, so that text must outlive them. One malformed line rejects the
 * whole table, so no socket is dropped unnoticed.
 */
#include "common/socket_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/fs.hpp"

namespace jorv::common::socket_table {
namespace {

// Accepts the text only if all of it is a number that fits T: in base 16 "1F90" gives 8080, while
// "10000" overflows a 16-bit port and gives none.
template <typename T>
std::optional<T> number(std::string_view text, int base) {
    T value{};
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        auto start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::optional<std::vector<Row>> rows(std::string_view table) {
    std::vector<Row> out;
    while (!table.empty()) {
        auto lf = table.find('\n');
        auto line = table.substr(0, lf);
        table.remove_prefix(lf == std::string_view::npos ? table.size() : lf + 1);
        auto f = fields(line);
        if (f.empty() || f[0] == "sl") continue;
        // sl, local address, remote address, state, queues, timer, retransmits, uid, ...
        if (f.size() < 8) return std::nullopt;
        auto state = number<unsigned>(f[3], 16);
        auto uid = number<uid_t>(f[7], 10);
        if (!state || !uid) return std::nullopt;
        out.push_back({f[1], f[2], *state, *uid});
    }
    return out;
}

std::optional<End> end_of(std::string_view text, Family family) {
    auto colon = text.find(':');
    // A missing colon gives npos, which matches neither length.
    if (colon != (family == Family::V6 ? 32u : 8u)) return std::nullopt;
    End end;
    for (std::size_t at = 0; at < colon; at += 8) {
        auto word = number<std::uint32_t>(text.substr(at, 8), 16);
        if (!word) return std::nullopt;
        unsigned char four[4];
        std::memcpy(four, &*word, 4);
        end.address.insert(end.address.end(), four, four + 4);
    }
    auto port = number<std::uint16_t>(text.substr(colon + 1), 16);
    if (!port) return std::nullopt;
    end.port = *port;
    return end;
}

std::expected<std::string, int> read_table(const std::string& path) {
    fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    std::string text;
    char buffer[65536];
    for (;;) {
        // One read may return just part of the table, so reading goes on until it returns 0.
        auto n = fs::retry([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace jorv::common::socket_table
