#pragma once
// Listing a ZIP archive from its end: the end record, the ZIP64 locator and record, and the central
// directory, all read through one ranged-read interface so that a local file, a part file and a server
// list the same way. Every size, offset and count comes from the archive and is checked before use.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "core/views.hpp"

namespace jorv::core::zippreview {

using common::Task;
using Bytes = std::string;

inline constexpr std::uint64_t kSmallestArchive = 22;
inline constexpr std::uint64_t kTailBytes = 65'535 + 22 + 20;
inline constexpr std::uint64_t kLargestDirectory = 64ull * 1024 * 1024;
// A listing answers with at most this many entries and this many bytes of their names as the answer
// writes them (escaped), whatever the archive holds: the answer is sized by the program, and the rest of
// the directory is left unread.
inline constexpr std::size_t kListedEntries = 100'000;
inline constexpr std::size_t kListedNameBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kReservedEntries = kListedEntries;

// Exactly the bytes [offset, offset + len), or fewer only at the end of the data, or an error text.
class RangeRead {
  public:
    virtual ~RangeRead() = default;
    virtual Task<std::expected<Bytes, std::string>> read(std::uint64_t offset, std::uint64_t len) = 0;
};

// A local file: the finished download or a part file.
class FileRange final : public RangeRead {
  public:
    explicit FileRange(std::filesystem::path path) : path_(std::move(path)) {}
    Task<std::expected<Bytes, std::string>> read(std::uint64_t offset, std::uint64_t len) override;
    // The same read done on the caller's thread.
    static std::expected<Bytes, std::string> read_now(const std::filesystem::path& path, std::uint64_t offset,
                                                      std::uint64_t len);

  private:
    std::filesystem::path path_;
};

Task<std::expected<ZipListing, std::string>> list(RangeRead& reader, std::uint64_t size);

// A read that first looks in the tail already fetched (which starts at `tail_start`).
Task<std::expected<Bytes, std::string>> read_span(RangeRead& reader, std::string_view tail,
                                                  std::uint64_t tail_start, std::uint64_t offset,
                                                  std::uint64_t len);

// An end record starts at `n` of `bytes` and its comment fits in them.
bool check_eocd(std::string_view bytes, std::size_t n);

// The entries up to the listing's bounds; `limited`, when given, tells whether the directory held more.
std::expected<std::vector<ZipEntry>, std::string> parse_central_directory(std::string_view cd,
                                                                          std::uint64_t expected,
                                                                          bool* limited = nullptr);

std::string decode_name(std::string_view bytes, bool utf8);

// A DOS date and time read as the computer's local time, in milliseconds since the epoch; none for a
// date that does not exist or a local time that the clock skips.
std::optional<std::int64_t> dos_time_ms(std::uint16_t date, std::uint16_t time);

}  // namespace jorv::core::zippreview
