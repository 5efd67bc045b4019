#pragma once
// The install tree a self-updating copy runs from: whether this copy may replace itself, the unpacking of
// a verified archive into a staging folder beside it, and the swap of the two trees in one step.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace jorv::app::updater {

// The file `cmake --install` of a JORV_SELF_UPDATE build puts into the tree.
inline constexpr std::string_view kSelfUpdateMarker = "share/jorv/self-update";

// The tree holding `program` (its bin/ folder's parent) when it is a marked tree outside /usr that the
// user owns and whose folder the user may write; none for every other copy.
std::optional<std::filesystem::path> self_updating_tree(const std::filesystem::path& program);

// Beside the tree: the staging folder and the previous tree.
std::filesystem::path staging_of(const std::filesystem::path& tree);
std::filesystem::path previous_of(const std::filesystem::path& tree);

// Unpacks a .tar.gz into `staging` (made afresh): regular files and folders only, relative names without
// "..", at most `max_bytes` unpacked. A failure removes the staging folder.
std::expected<void, std::string> unpack(const std::filesystem::path& archive,
                                        const std::filesystem::path& staging, std::uint64_t max_bytes);

// Exchanges the staging folder and the tree in one step; the old tree then becomes the previous one.
std::expected<void, std::string> swap_in(const std::filesystem::path& tree);

}  // namespace jorv::app::updater
