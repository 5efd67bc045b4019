/*
 * Turns request text into typed values by strict matching: what falls outside the grammar comes
 * back as nullopt, never as a nearest guess. parse_route splits a path at its slashes, and both it
 * and parse_range read their numbers through parse_u64. A parsed route proves nothing about the
 * download it names; the callers in server.cpp ask the hub about the id afterwards. The remaining
 * functions build replies, name content types and read file bytes, and they report failure through
 * the return value.
 */
#include "core/play/routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include "common/fs.hpp"
#include "core/filename.hpp"

namespace jorv::core::play {

namespace {

// A decimal u64 with at most one leading "+"; nothing else allowed.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // from_chars takes no plus sign itself, so one is dropped here. "+5" gives 5, while "++5"
    // fails in the digit loop and a lone "+" at the empty check.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too large for 64 bits, such as 18446744073709551616, is refused here instead of
    // wrapping.
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The match is exact and case-sensitive. parse_route applies it before storing a track name, so
// the Track, Playlist and Piece routes it returns carry one of these two words.
bool is_track(std::string_view s) {
    return s == "video" || s == "audio";
}

// Unicode white space as the Range reader trims it (ASCII and the UTF-8 encoded spaces).
std::string_view trim(std::string_view s) {
    auto space_at_front = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        unsigned char c = static_cast<unsigned char>(t[0]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
        static constexpr std::array<std::string_view, 6> wide{"\xc2\x85",     "\xc2\xa0",     "\xe3\x80\x80",
                                                              "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe1\x9a\x80"};
        for (auto w : wide) {
            if (t.starts_with(w)) return w.size();
        }
        // Covers U+2000 to U+200A and U+202F, which share their first two bytes.
        if (t.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(t[1]) == 0x80) {
            unsigned char d = static_cast<unsigned char>(t[2]);
            if ((d >= 0x80 && d <= 0x8a) || d == 0xaf) return 3;
        }
        if (t.starts_with("\xe2\x81\x9f")) return 3;
        return 0;
    };
    while (auto n = space_at_front(s)) s.remove_prefix(n);
    // UTF-8 can't be read backwards, so tails of one, two and three bytes are tried, and a tail is
    // cut when it is exactly one space. After "5", a plain space and the bytes c2 a0, the two-byte
    // tail goes first and the plain space on the next round.
    for (;;) {
        bool cut = false;
        for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
            auto tail = s.substr(s.size() - back);
            if (space_at_front(tail) == back) {
                s.remove_suffix(back);
                cut = true;
                break;
            }
        }
        if (!cut) return s;
    }
}

// Reads n bytes, the highest first: 00 00 01 00 gives 256. There is no bounds check, so the caller
// makes sure at + n lies within b; n above 8 would push the top bytes out.
std::uint64_t be(std::span<const unsigned char> b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
    return v;
}

}  // namespace

PlayReply PlayReply::empty(std::uint16_t status) {
    PlayReply r;
    r.content_type = "text/plain";
    r.status = status;
    return r;
}

// The range stays unset, which makes serve_connection send the body's own size as Content-Length
// and stop after this one body.
PlayReply PlayReply::whole(std::string_view content_type, std::vector<unsigned char> body) {
    PlayReply r;
    r.content_type = content_type;
    r.body = std::move(body);
    r.status = 200;
    return r;
}

// Segments beyond those a route needs are ignored, so "7/file/" is still a File, but "7//file"
// fails because its second segment is empty. A query is not cut off here; serve_connection does
// that before the path arrives.
std::optional<Route> parse_route(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // These are views into the caller's text, so the track names are copied into strings before
    // the route is returned.
    std::vector<std::string_view> seg;
    for (;;) {
        auto slash = path.find('/');
        seg.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (seg.size() < 2) return std::nullopt;
    auto id = parse_u64(seg[0]);
    if (!id) return std::nullopt;
    Route r{*id, Route::File{}};
    auto what = seg[1];
    // The escaped file name that play_info_of puts after "file/" is neither decoded nor compared;
    // the id alone picks the download.
    if (what == "file") return r;
    if (what == "track") {
        if (seg.size() < 3 || !is_track(seg[2])) return std::nullopt;
        r.kind = Route::Track{std::string(seg[2])};
        return r;
    }
    if (what == "hls") {
        if (seg.size() < 3) return std::nullopt;
        auto third = seg[2];
        // Tested ahead of the general ".m3u8" case, where "master" would be refused as no track
        // name.
        if (third == "master.m3u8") {
            r.kind = Route::Master{};
            return r;
        }
        if (third.ends_with(".m3u8")) {
            auto name = third.substr(0, third.size() - 5);
            if (!is_track(name)) return std::nullopt;
            r.kind = Route::Playlist{std::string(name)};
            return r;
        }
        if (!is_track(third) || seg.size() < 4) return std::nullopt;
        // The piece's number, with or without the extension its address is written with.
        auto number = seg[3];
        // Cuts at the first dot: "12.ts" gives 12, while "12." and "12.a.b" are refused, the
        // latter because a dot is no letter or digit.
        if (auto dot = number.find('.'); dot != std::string_view::npos) {
            auto ext = number.substr(dot + 1);
            if (ext.empty() || !std::all_of(ext.begin(), ext.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                }))
                return std::nullopt;
            number = number.substr(0, dot);
        }
        auto index = parse_u64(number);
        if (!index) return std::nullopt;
        r.kind = Route::Piece{std::string(third), *index};
        return r;
    }
    if (what == "remux") {
        if (seg.size() < 3) return std::nullopt;
        auto run = parse_u64(seg[2]);
        if (!run) return std::nullopt;
        r.kind = Route::Remux{*run};
        return r;
    }
    return std::nullopt;
}

// "bytes=0-499" gives 0 and 499, "bytes=500-" gives 500 with no end. The suffix form "bytes=-500"
// and lists such as "bytes=0-1,5-6" give nullopt, which server.cpp treats as a request without a
// range. An end before the start passes here; range_of drops it.
std::optional<ByteRange> parse_range(std::string_view value) {
    value = trim(value);
    if (!value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto start = parse_u64(trim(value.substr(0, dash)));
    if (!start) return std::nullopt;
    auto after = trim(value.substr(dash + 1));
    if (after.empty()) return ByteRange{*start, std::nullopt};
    auto end = parse_u64(after);
    if (!end) return std::nullopt;
    return ByteRange{*start, *end};
}

std::string escape_name(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() * 3);
    // The byte must be unsigned: a negative char would make c >> 4 a negative index into hex. A
    // slash in a name becomes %2F and so can't add a path segment.
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string mime_for(std::string_view name) {
    // An unfinished "film.mp4.part" gets the type of "film.mp4".
    if (name.ends_with(".part")) name.remove_suffix(5);
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"mp4", "video/mp4"},        {"m4v", "video/mp4"},   {"mov", "video/quicktime"},
        {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"avi", "video/x-msvideo"},
        {"wmv", "video/x-ms-wmv"},   {"flv", "video/x-flv"}, {"mpg", "video/mpeg"},
        {"mpeg", "video/mpeg"},      {"ts", "video/mp2t"},   {"m2ts", "video/mp2t"},
        {"3gp", "video/3gpp"},       {"ogv", "video/ogg"},   {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},        {"m4b", "audio/mp4"},   {"aac", "audio/aac"},
        {"ogg", "audio/ogg"},        {"oga", "audio/ogg"},   {"opus", "audio/opus"},
        {"flac", "audio/flac"},      {"wav", "audio/wav"},   {"wma", "audio/x-ms-wma"},
        {"weba", "audio/webm"},
    };
    auto ext = util::ext_of(name);
    if (!ext.empty()) {
        for (const auto& [e, type] : table) {
            if (e == ext) return std::string(type);
        }
    }
    return "application/octet-stream";
}

std::expected<std::vector<unsigned char>, std::string> read_at(const std::filesystem::path& path,
                                                               std::uint64_t offset, std::uint64_t len) {
    common::fs::Fd fd(common::fs::retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) return std::unexpected(common::fs::os_error_text(errno));
    // Seeking past the end of a file succeeds, so an offset too far shows up below as a read of 0
    // bytes.
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(common::fs::os_error_text(errno));
    std::vector<unsigned char> buf(len);
    std::size_t got = 0;
    // One read may return fewer bytes than asked, so it goes on until len is reached. A len of 0
    // skips the loop and gives an empty buffer.
    while (got < len) {
        auto n = common::fs::retry([&] { return ::read(fd.get(), buf.data() + got, len - got); });
        if (n < 0) return std::unexpected(common::fs::os_error_text(errno));
        if (n == 0) return std::unexpected("failed to fill whole buffer");
        got += static_cast<std::size_t>(n);
    }
    return buf;
}

// With ftyp of 32 bytes, free of 8 and mdat of 1000, the scan moves 0, 32, 40 and returns 1040.
// The result may lie far beyond head, since the box's header is enough. An unlisted type such as
// "moov" ahead of mdat ends the scan with nullopt.
std::optional<std::uint64_t> mdat_end(std::span<const unsigned char> head) {
    static constexpr std::array<std::string_view, 8> before{"ftyp", "free", "skip", "wide",
                                                            "pdin", "sidx", "styp", "uuid"};
    std::uint64_t at = 0;
    // Compared as what is left: a box size near 2^64 would make at + 8 wrap round.
    while (at <= head.size() && head.size() - at >= 8) {
        std::uint64_t size = be(head, at, 4);
        std::string_view type(reinterpret_cast<const char*>(head.data() + at + 4), 4);
        // A size of 1 means the real one follows the type as 64 bits, so the header takes 16
        // bytes. A 32-bit size of 0 means the box runs to the end of the file, which head can't
        // tell; it gives nullopt below.
        if (size == 1) {
            if (head.size() - at < 16) return std::nullopt;
            size = be(head, at + 8, 8);
        }
        // A 64-bit size of 0 would never move the scan.
        if (size == 0) return std::nullopt;
        if (type == "mdat") {
            if (size > UINT64_MAX - at) return std::nullopt;
            return at + size;
        }
        bool skip = false;
        for (auto b : before) skip = skip || type == b;
        if (!skip || size > UINT64_MAX - at) return std::nullopt;
        at += size;
    }
    return std::nullopt;
}

}  // namespace jorv::core::play
