#pragma once
// The self-test mode: JORV_SELFTEST switches it on for the whole run. Its folder is a fixed name in the
// shared /tmp by default, so it is made private and refused when another user could have planted it.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"

namespace jorv::app {

inline constexpr std::string_view kSelftestDefaultFolder = "/tmp/jorv-selftest";

// JORV_SELFTEST's value when it is set and valid UTF-8; none: the mode is off.
std::optional<std::string> selftest_value();

// The text after "dir=" of the first "&"-separated item that begins with it, taken as it is (an empty one
// included); else the default folder. The page asks for the folder instead of reading the value itself.
std::string selftest_folder(std::string_view value);

struct SelftestFolder {
    std::filesystem::path path;
    // "refused self-test folder {folder}": no absolute path, or a symbolic link, another user's folder or
    // one that others may write to. Nothing of the self-test's goes into it.
    std::optional<std::string> refused;
    // It could not be made; the self-test's writes then fail on their own.
    std::optional<std::string> failed;
    // The folder itself, opened along the checked path, when it is neither refused nor failed: writes go
    // through it, so nothing renamed on the way afterwards redirects them.
    std::shared_ptr<common::fs::Fd> dir;
};
// Makes the folder (its parents as usual, itself 0700) and checks every folder on the way: none may be a
// symbolic link, each must be the user's or root's and not writable by others unless sticky, and the folder
// itself the user's alone to write. An existing folder is left as it is.
SelftestFolder prepare_selftest_folder(std::string_view folder);

// Writes 65,536 zero bytes to NAME.jorvpart in the self-test folder, replacing an older file. Refuses
// "self-test only" outside the mode and "bad name {name}" for an empty name, one with a slash or backslash
// or one that begins with a dot.
std::expected<std::filesystem::path, std::string> plant_orphan(std::string_view name);

// selftest.json (indented by two spaces) in the data folder, 0600, written through a temporary name.
std::expected<std::filesystem::path, std::string> write_selftest_report(const std::filesystem::path& data_dir,
                                                                        const nlohmann::json& report);

}  // namespace jorv::app
