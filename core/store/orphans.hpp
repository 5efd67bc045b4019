#pragma once
// Leftover part files: ".jorvpart" files and ".jorvpart.d" work folders in the download folders that
// may belong to no download. The scan lists candidates; the download manager drops what its downloads
// own and deletes only entries that a fresh scan finds again.
//
// Paths are kept as the file system's bytes; OrphanPart::path is their UTF-8 text with invalid bytes
// replaced by U+FFFD, for showing only: deletion maps such a text back to a scanned entry (find_entry),
// never to a path made from the text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.hpp"

namespace jorv::core {

// One leftover as the user sees it.
struct OrphanPart {
    std::string path;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;  // ms since the epoch

    bool operator==(const OrphanPart&) const = default;
};

namespace orphans {

// A part file or work folder as the scan met it (the path as found, not canonical).
struct Found {
    std::filesystem::path path;
    bool is_dir = false;

    bool operator==(const Found&) const = default;
};

// Every part file and work folder in each given folder and in its direct subfolders, in the order met,
// each entry once (by canonical path). Symbolic links inside the folders are never followed.
std::vector<Found> scan(std::span<const std::filesystem::path> folders);

// Lists one folder: part files and work folders go to found, other subfolders to subfolders.
void walk(const std::filesystem::path& folder, std::vector<Found>& found,
          std::vector<std::filesystem::path>& subfolders);

// Total length of the regular files under folder; subfolders are followed while depth <= 3, so that
// called with 0 it counts files down to four levels below folder. Links count 0.
std::uint64_t dir_size(const std::filesystem::path& folder, int depth = 0);

// The real path (links, "." and ".." resolved), or the path unchanged when it cannot be resolved.
std::filesystem::path canonical(const std::filesystem::path& path);

// Byte-equal, or equal component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The path as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

// Size and modification time of a found entry (size 0 and no time when its details cannot be read; a
// work folder is measured with dir_size).
OrphanPart describe(const Found& entry);

// The entry of a fresh scan that a caller's text names: by its shown text, or by canonical path.
std::optional<Found> find_entry(std::span<const Found> fresh, std::string_view text);

// Deletes a found entry (a work folder with everything in it) without following any symbolic link:
// a link met inside is removed itself, and an entry that has become a link is refused.
std::expected<void, std::string> remove_entry(const Found& entry);

}  // namespace orphans
}  // namespace jorv::core

template <>
struct jorv::common::json::Record<jorv::core::OrphanPart> {
    static constexpr std::string_view name = "OrphanPart";
    static constexpr auto fields = Fields{
        jorv::common::json::field("path", &jorv::core::OrphanPart::path),
        jorv::common::json::field("size", &jorv::core::OrphanPart::size),
        jorv::common::json::field("modified", &jorv::core::OrphanPart::modified),
    };
};
