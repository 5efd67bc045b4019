#pragma once
// Small services the whole engine uses: ids, times, the downloads folder.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace jorv::core::util {

// 2 × n lower-case hex digits from the kernel's entropy; when that fails, from the clock (see
// random_hex_with). For ids and names only: tokens and nonces use random_token.
std::string random_hex(std::size_t n);

// Hex digits of n random bytes for secrets (tokens, nonces). Never falls back to the clock: an error
// when the kernel's entropy cannot be read, and callers refuse to go on without it.
std::expected<std::string, std::string> random_token(std::size_t n);

// The user's downloads folder: the XDG download folder when one is configured, else $HOME/Downloads,
// else ./Downloads.
std::filesystem::path downloads_dir();

// The pieces random_hex is made of, for tests.
namespace detail {
using EntropyFn = std::function<bool(std::span<unsigned char>)>;
std::string random_hex_with(std::size_t n, const EntropyFn& entropy, std::int64_t now);
// home: the home folder, or empty when none; user_dirs: the text of user-dirs.dirs, or empty.
std::filesystem::path downloads_dir_from(const std::string& home, const std::string& user_dirs);
}  // namespace detail

}  // namespace jorv::core::util
