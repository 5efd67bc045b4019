/*
 * Turns the last bytes of a ZIP archive into a listing. The path starts in list(), which fetches
 * the tail, searches it backwards for the end record, lets a ZIP64 record replace the numbers
 * found there, and then loads the central directory in one piece. parse_central_directory walks
 * that piece header by header, and entry_at builds one entry from a header whose bounds the walk
 * has already checked. Bytes come through a RangeRead, with read_span answering from the fetched
 * tail when the span lies wholly inside it. Failures travel up as text in std::expected.
 */
#include "core/zip/zip_listing.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "common/json_writer.hpp"
#include "common/text_encoding.hpp"
#include "common/utf8.hpp"
#include "core/rt.hpp"

namespace jorv::core::zippreview {
namespace {

// Signatures are compared as little-endian numbers, so 0x06054b50 matches the bytes 50 4B 05 06 in
// file order.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kHeaderSignature = 0x02014b50;
// The fixed part of a central directory header; the name, the extra field and the comment follow
// it in that order.
constexpr std::size_t kHeaderBytes = 46;
constexpr std::size_t kZip64EndBytes = 56;

std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// Callers have checked that the bytes are there.
std::uint16_t u16(std::string_view b, std::size_t at) {
    // Plain char may be signed, so each byte goes through unsigned char first; otherwise 0x80
    // would sign-extend and spoil the upper bits. The bytes 34 12 give 0x1234.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
    // The upper half is widened before the shift, because a 16-bit value promotes to int and
    // 0x8000 << 16 does not fit in one.
    return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}
std::uint64_t u64(std::string_view b, std::size_t at) {
    return static_cast<std::uint64_t>(u32(b, at)) | (static_cast<std::uint64_t>(u32(b, at + 4)) << 32);
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in(int year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, since it indexes the table directly.
    return month == 2 && leap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

struct Fields {
    int year, month, day, hour, minute, second;
    bool same_as(const std::tm& t) const {
        return t.tm_year + 1900 == year && t.tm_mon + 1 == month && t.tm_mday == day && t.tm_hour == hour &&
               t.tm_min == minute && t.tm_sec == second;
    }
};

// Every instant whose local time shows these fields is one of `naive` minus an offset in force within a
// day of it (no zone changes its offset twice in two days); the earliest that shows them wins.
std::optional<std::int64_t> local_to_utc(const Fields& f) {
    std::tm as_utc{};
    as_utc.tm_year = f.year - 1900;
    as_utc.tm_mon = f.month - 1;
    as_utc.tm_mday = f.day;
    as_utc.tm_hour = f.hour;
    as_utc.tm_min = f.minute;
    as_utc.tm_sec = f.second;
    // timegm reads the fields as if they were UTC, so `naive` misses the wanted instant by exactly
    // the local offset.
    const std::time_t naive = timegm(&as_utc);
    std::optional<std::int64_t> best;
    // Probing a day to each side finds the offsets in force before and after a nearby clock
    // change.
    for (std::time_t probe : {naive - 86'400, naive, naive + 86'400}) {
        std::tm local{};
        if (!localtime_r(&probe, &local)) continue;
        // With fields of 12:00 and an offset of +7200 seconds, the candidate is 10:00 UTC, which
        // local time shows as 12:00 again.
        const std::time_t candidate = naive - local.tm_gmtoff;
        std::tm shown{};
        // Converting back rejects an offset that was not in force at the candidate. For an hour
        // the clock skips, no candidate passes and the result stays empty.
        if (!localtime_r(&candidate, &shown) || !f.same_as(shown)) continue;
        if (!best || candidate < *best) best = candidate;
    }
    return best;
}

// The entry of the header at `s`, whose variable parts were checked to lie within `cd`.
ZipEntry entry_at(std::string_view cd, std::size_t s, std::size_t name_len) {
    const std::string_view raw_name = cd.substr(s + kHeaderBytes, name_len);
    const auto host = static_cast<unsigned char>(cd[s + 5]);
    const std::uint16_t flags = u16(cd, s + 8);
    const auto attributes = static_cast<unsigned char>(cd[s + 38]);
    ZipEntry e;
    e.name = decode_name(raw_name, (flags & 0x0800) != 0);
    e.compressed_size = u32(cd, s + 20);
    e.size = u32(cd, s + 24);
    // A 32-bit size of all ones says that the real value is in the ZIP64 extra block. Both marks
    // are taken before the loop, because the loop overwrites the sizes they are derived from.
    const bool size_marked = e.size == 0xFFFFFFFF;
    const bool packed_marked = e.compressed_size == 0xFFFFFFFF;
    std::optional<std::int64_t> stamp;

    std::string_view extra = cd.substr(s + kHeaderBytes + name_len, u16(cd, s + 30));
    // The extra field is a chain of blocks, each with a two-byte id, a two-byte length and its
    // data. A block that claims more than is left ends the walk, and what was gathered so far is
    // kept.
    while (extra.size() >= 4) {
        const std::uint16_t id = u16(extra, 0);
        const std::size_t len = u16(extra, 2);
        if (len > extra.size() - 4) break;
        const std::string_view data = extra.substr(4, len);
        if (id == 0x0001) {
            std::size_t at = 0;
            if (size_marked && len >= 8) {
                e.size = u64(data, 0);
                at = 8;
            }
            // The ZIP64 block holds values just for marked fields, uncompressed size first. With
            // both marked the packed size is at byte 8; with it alone marked, at byte 0. `at` is 8
            // only if len is at least 8, so the subtraction cannot wrap.
            if (packed_marked && len - at >= 8) e.compressed_size = u64(data, at);
        } else if (id == 0x5455) {
            // Bit 0 of the first byte announces a modification time, stored as signed seconds in
            // the next four. The cast through int32 keeps times before 1970 negative.
            if (len > 4 && (static_cast<unsigned char>(data[0]) & 1) != 0)
                stamp = static_cast<std::int64_t>(static_cast<std::int32_t>(u32(data, 1))) * 1000;
        } else if (id == 0x7075) {
            if (len > 5 && data[0] == 1) {
                const auto crc = static_cast<std::uint32_t>(
                    crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(raw_name.data()),
                          static_cast<uInt>(raw_name.size())));
                const std::string_view text = data.substr(5);
                // The checksum ties this UTF-8 name to the raw header name. If the header name was
                // changed without updating the block, they differ and the decoded header name
                // stays.
                if (u32(data, 1) == crc && common::utf8::valid(text)) e.name = std::string(text);
            }
        }
        extra.remove_prefix(4 + len);
    }

    const bool dos_host = host == 0 || host == 10 || host == 11 || host == 14;
    // The 0x10 attribute bit is heeded just for the hosts above; a trailing slash or backslash
    // marks a directory whatever the host.
    e.is_dir = (dos_host && (attributes & 0x10) != 0) || e.name.ends_with('/') || e.name.ends_with('\\');
    // The extra field's stamp is UTC and wins over the DOS time, which carries no zone and has to
    // be read as local time.
    e.modified = stamp ? stamp : dos_time_ms(u16(cd, s + 14), u16(cd, s + 12));
    return e;
}

}  // namespace

std::optional<std::int64_t> dos_time_ms(std::uint16_t date, std::uint16_t time) {
    // The date packs 7 bits of year since 1980, 4 of month and 5 of day: 0x5A21 is 45, 1 and 1, so
    // 2025-01-01. Seconds are stored halved, and the raw values 30 and 31 are capped at 59.
    Fields f{.year = ((date >> 9) & 0x7F) + 1980,
             .month = (date >> 5) & 0x0F,
             .day = date & 0x1F,
             .hour = (time >> 11) & 0x1F,
             .minute = (time >> 5) & 0x3F,
             .second = std::min((time & 0x1F) * 2, 59)};
    // The month is tested before days_in runs, because that call would index outside its table for
    // month 0 or 13.
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in(f.year, f.month)) return std::nullopt;
    if (f.hour >= 24 || f.minute >= 60) return std::nullopt;
    auto secs = local_to_utc(f);
    if (!secs) return std::nullopt;
    return *secs * 1000;
}

std::string decode_name(std::string_view bytes, bool utf8) {
    if (utf8) return common::utf8::lossy(bytes);
    bool ascii =
        std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Unflagged names that happen to be valid UTF-8 are taken as such, since many tools omit the
    // flag; the rest are read as CP437, the format's traditional code page.
    if (ascii || common::utf8::valid(bytes)) return std::string(bytes);
    return common::encoding::from_cp437(bytes);
}

bool check_eocd(std::string_view bytes, std::size_t n) {
    // Testing n first keeps the unsigned subtraction from wrapping.
    if (n > bytes.size() || bytes.size() - n < kSmallestArchive) return false;
    if (u32(bytes, n) != kEndSignature) return false;
    // Trailing bytes after the comment are accepted. With 30 bytes and n = 4, there is room for a
    // comment of up to 30 - 4 - 22 = 4 bytes.
    return u16(bytes, n + 20) <= bytes.size() - n - kSmallestArchive;
}

// The bytes a name takes in the answer, as the codec escapes it (without its quotes): a name of control
// characters or quotes is written up to six times its size.
std::size_t written_bytes(std::string_view name) {
    common::json::Writer w(false, name.size() + 2);
    w.string(name);
    return w.take().size() - 2;
}

std::expected<std::vector<ZipEntry>, std::string> parse_central_directory(std::string_view cd,
                                                                          std::uint64_t expected,
                                                                          bool* limited) {
    std::vector<ZipEntry> entries;
    // The archive's own count serves as a reservation hint and is capped; the walk below never
    // compares it with the entries it finds.
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, kReservedEntries)));
    if (limited) *limited = false;
    if (cd.size() < kHeaderBytes) return entries;
    std::size_t s = 0;
    std::size_t name_bytes = 0;
    // s never passes cd.size(), because `next` is checked before it is assigned, so this
    // subtraction cannot wrap. A remainder shorter than a header is ignored.
    while (cd.size() - s >= kHeaderBytes) {
        // A foreign signature after at least one entry ends the list normally; in first place it
        // means the directory is not where it was expected.
        if (u32(cd, s) != kHeaderSignature) {
            if (entries.empty()) return fail("damaged ZIP archive (central directory not found)");
            return entries;
        }
        const std::size_t name_len = u16(cd, s + 28);
        const std::size_t next = s + kHeaderBytes + name_len + u16(cd, s + 30) + u16(cd, s + 32);
        if (next > cd.size()) return fail("damaged ZIP archive (truncated central directory)");
        auto e = entry_at(cd, s, name_len);
        const auto written = written_bytes(e.name);
        // The bounds are tested once a further header has been read, so a directory of exactly
        // kListedEntries entries is not reported as limited. name_bytes stays at or below its
        // bound, which keeps the subtraction from wrapping.
        if (entries.size() == kListedEntries || written > kListedNameBytes - name_bytes) {
            if (limited) *limited = true;
            return entries;
        }
        name_bytes += written;
        entries.push_back(std::move(e));
        s = next;
    }
    return entries;
}

std::expected<Bytes, std::string> FileRange::read_now(const std::filesystem::path& path, std::uint64_t offset,
                                                      std::uint64_t len) {
    auto failed = [&](std::string why) { return fail("cannot read " + path.string() + ": " + why); };
    std::ifstream in(path, std::ios::binary);
    if (!in) return failed(std::strerror(errno));
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return failed("cannot move to byte " + std::to_string(offset));
    // Grown as bytes arrive: the length was checked against the file's size, never trusted for memory.
    Bytes out;
    constexpr std::size_t kStep = 1 << 20;
    while (out.size() < len) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, len - out.size()));
        const std::size_t had = out.size();
        out.resize(had + want);
        in.read(out.data() + had, static_cast<std::streamsize>(want));
        // The buffer is cut back to what arrived, so the error names the real end: 50 bytes asked
        // at 100 of a 120-byte file report byte 120.
        const auto got = static_cast<std::size_t>(in.gcount());
        out.resize(had + got);
        if (got < want) return failed("the file ends at byte " + std::to_string(offset + out.size()));
    }
    return out;
}

Task<std::expected<Bytes, std::string>> FileRange::read(std::uint64_t offset, std::uint64_t len) {
    // A named job: g++ 12 mishandles closures built inside a co_await expression.
    auto job = [path = path_, offset, len] { return read_now(path, offset, len); };
    try {
        co_return co_await rt::blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return fail(std::string("the file read failed: ") + e.what());
    }
}

Task<std::expected<Bytes, std::string>> read_span(RangeRead& reader, std::string_view tail,
                                                  std::uint64_t tail_start, std::uint64_t offset,
                                                  std::uint64_t len) {
    // This must come before the sums below, which could otherwise wrap and seem to fall inside the
    // tail.
    if (len > UINT64_MAX - offset) co_return fail("damaged ZIP archive (offset out of range)");
    // A span that merely overlaps the tail is read whole through the reader.
    if (offset >= tail_start && offset + len <= tail_start + tail.size())
        co_return Bytes(
            tail.substr(static_cast<std::size_t>(offset - tail_start), static_cast<std::size_t>(len)));
    auto got = co_await reader.read(offset, len);
    if (!got) co_return fail(std::move(got.error()));
    // A reader may return fewer bytes at the end of its data. Turning that into an error gives
    // callers exactly len bytes, which the fixed-offset reads in list() depend on.
    if (got->size() < len) {
        co_return fail("short read: " + std::to_string(got->size()) + " of " + std::to_string(len) +
                       " bytes at " + std::to_string(offset));
    }
    got->resize(static_cast<std::size_t>(len));
    co_return std::move(*got);
}

Task<std::expected<ZipListing, std::string>> list(RangeRead& reader, std::uint64_t size) {
    if (size < kSmallestArchive) co_return fail("the file is too small to be a ZIP archive");
    // The tail has room for the longest comment, the end record and a ZIP64 locator. For 1,000,000
    // bytes it starts at 934,423.
    const std::uint64_t tail_start = size - std::min(size, kTailBytes);
    auto tail_read = co_await reader.read(tail_start, size - tail_start);
    if (!tail_read) co_return fail(std::move(tail_read.error()));
    const std::string_view tail = *tail_read;

    std::optional<std::size_t> found;
    if (tail.size() >= kSmallestArchive) {
        // Runs from the last possible position down to 0, so the match nearest the end wins. The
        // decrement sits in the condition because an unsigned n could not go below zero to stop
        // the loop.
        for (std::size_t n = tail.size() - kSmallestArchive + 1; n-- > 0;) {
            if (check_eocd(tail, n)) {
                found = n;
                break;
            }
        }
    }
    if (!found) co_return fail("this is not a ZIP archive (no end-of-central-directory record)");
    const std::size_t n = *found;

    ZipListing listing;
    listing.comment = decode_name(tail.substr(n + 22, u16(tail, n + 20)), false);
    std::uint64_t entries = u16(tail, n + 10);
    std::uint64_t cd_size = u32(tail, n + 12);
    std::uint64_t cd_offset = u32(tail, n + 16);
    std::uint64_t end_pos = tail_start + n;

    // The locator takes the 20 bytes right before the end record, and its offset field begins 8
    // bytes into it.
    if (n >= 20 && u32(tail, n - 20) == kLocatorSignature) {
        const std::uint64_t z = u64(tail, n - 12);
        if (z > UINT64_MAX - kZip64EndBytes || z + kZip64EndBytes > size)
            co_return fail("damaged ZIP64 archive (bad end-of-central-directory locator)");
        auto record = co_await read_span(reader, tail, tail_start, z, kZip64EndBytes);
        if (!record) co_return fail(std::move(record.error()));
        if (u32(*record, 0) != kZip64EndSignature)
            co_return fail("damaged ZIP64 archive (no ZIP64 end-of-central-directory record)");
        entries = u64(*record, 32);
        cd_size = u64(*record, 40);
        cd_offset = u64(*record, 48);
        // The directory now has to end where the ZIP64 record starts, not at the ordinary end
        // record.
        end_pos = z;
    }

    if (cd_size > kLargestDirectory)
        co_return fail("the archive's table of contents is too large (" + std::to_string(cd_size) +
                       " bytes)");
    // Guards the subtraction end_pos - cd_size below.
    if (cd_size > end_pos)
        co_return fail("damaged ZIP archive (central directory size is larger than the file)");
    // Data put in front of an archive shifts everything while the recorded offset stays. With
    // offset 5,000, size 300 and end_pos 6,300, the sum 5,300 does not match, so the directory is
    // read from 6,000.
    const bool recorded_fits = cd_offset <= UINT64_MAX - cd_size && cd_offset + cd_size == end_pos;
    const std::uint64_t cd_start = recorded_fits ? cd_offset : end_pos - cd_size;

    auto cd = co_await read_span(reader, tail, tail_start, cd_start, cd_size);
    if (!cd) co_return fail(std::move(cd.error()));
    auto parsed = parse_central_directory(*cd, entries, &listing.entries_limited);
    if (!parsed) co_return fail(std::move(parsed.error()));
    listing.entries = std::move(*parsed);
    // Sums the listed files, so a limited listing totals just those. The sum stops at UINT64_MAX
    // instead of wrapping.
    for (const auto& e : listing.entries) {
        if (!e.is_dir)
            listing.total_size =
                e.size > UINT64_MAX - listing.total_size ? UINT64_MAX : listing.total_size + e.size;
    }
    co_return listing;
}

}  // namespace jorv::core::zippreview
