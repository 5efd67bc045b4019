#pragma once
// Small services the whole engine uses: ids, times, the downloads folder, file names.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jorv::common::url {
class Url;
}

namespace jorv::core::util {

// 2 × n lower-case hex digits from the kernel's entropy; when that fails, from the clock (see
// random_hex_with). For ids and names only: tokens and nonces use random_token.
std::string random_hex(std::size_t n);

// Hex digits of n random bytes for secrets (tokens, nonces). Never falls back to the clock: an error
// when the kernel's entropy cannot be read, and callers refuse to go on without it.
std::expected<std::string, std::string> random_token(std::size_t n);

// Milliseconds since the Unix epoch; 0 for a clock before the epoch.
std::int64_t now_ms();

// The user's downloads folder: the XDG download folder when one is configured, else $HOME/Downloads,
// else ./Downloads.
std::filesystem::path downloads_dir();

// ---- File names -------------------------------------------------------------------------------------
// Names and paths are UTF-8; lengths count bytes and every cut falls on a character boundary.

// What the free-path test asks of the download manager: whether a download other than `own_id` that is
// not completed has its folder joined with its file name equal to `path`, compared component by
// component. `own_id` is empty while naming a download that does not exist yet.
class PathClaims {
  public:
    virtual ~PathClaims() = default;
    virtual bool path_taken_by_other(std::optional<std::uint64_t> own_id,
                                     const std::filesystem::path& path) const = 0;
};

// Whether two paths name the same place component by component: repeated separators, a trailing
// separator and "." components after the first one do not count; nothing is resolved on disk.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A name that is safe on disk, never empty: forbidden characters become "_", reserved device names get
// a "_" in front, at most 200 bytes with a short extension kept.
std::string sanitize_file_name(std::string_view name);

// The extension of the last component in ASCII lower case, without the dot; empty when there is none.
std::string ext_of(std::string_view name);

// The cleaned name an address suggests: its last path segment, else its host, else "download".
std::string file_name_from_url(std::string_view address);

// The part file of a download saved at `path`: the path followed by ".jorvpart".
std::filesystem::path part_path(const std::filesystem::path& path);

// Whether a download may take `path`: nothing at the path or its part file, and no other download
// using it.
bool path_is_free(const std::filesystem::path& path, const PathClaims& claims,
                  std::optional<std::uint64_t> own_id);

// The first free path for `name` in `folder`: the name itself, then "stem (1).ext" ... "stem (9999).ext",
// then a random prefix. The answer is only as good as the moment it was taken: callers that must not
// hand one path to two downloads use NameReservations.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name,
                                  const PathClaims& claims, std::optional<std::uint64_t> own_id);

// Serialises naming: a path found through claim_unique stays taken for other claimants until its
// Reservation is dropped, which the caller does after recording the name where path_taken_by_other
// sees it (or after giving up). Lock order: a claim may take the download manager's records lock inside
// path_taken_by_other, so it must never be made while that lock is held.
class NameReservations {
  public:
    class Reservation {
      public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation();
        const std::filesystem::path& path() const { return path_; }
        void release();

      private:
        friend class NameReservations;
        Reservation(NameReservations* owner, std::uint64_t key, std::filesystem::path path)
            : owner_(owner), key_(key), path_(std::move(path)) {}
        NameReservations* owner_ = nullptr;
        std::uint64_t key_ = 0;
        std::filesystem::path path_;
    };

    NameReservations() = default;
    NameReservations(const NameReservations&) = delete;
    NameReservations& operator=(const NameReservations&) = delete;

    // unique_path, with paths that other claimants hold counted as taken, reserved atomically.
    Reservation claim_unique(const std::filesystem::path& folder, std::string_view name,
                             const PathClaims& claims, std::optional<std::uint64_t> own_id);
    // The path `choose` picks while seeing other claimants' paths as taken, reserved atomically;
    // none when it picks none.
    std::optional<Reservation> claim_with(
        const std::function<std::optional<std::filesystem::path>(const PathClaims&)>& choose,
        const PathClaims& claims, std::optional<std::uint64_t> own_id);

  private:
    struct Entry {
        std::filesystem::path path;
        std::optional<std::uint64_t> owner;
    };
    void drop(std::uint64_t key);

    std::mutex mu_;
    std::uint64_t next_key_ = 1;
    std::map<std::uint64_t, Entry> held_;
};

// Whether a user's site pattern covers an address: a host name (that host and its subdomains), a host
// name with "*" and "?" wildcards, or a host name followed by a path (that host, paths that begin so).
// A leading "http://", "https://" or "ftp://" is ignored; a blank pattern matches nothing.
bool site_matches(std::string_view pattern, const common::url::Url& address);

// The pieces random_hex is made of, for tests.
namespace detail {
using EntropyFn = std::function<bool(std::span<unsigned char>)>;
std::string random_hex_with(std::size_t n, const EntropyFn& entropy, std::int64_t now);
// home: the home folder, or empty when none; user_dirs: the text of user-dirs.dirs, or empty.
std::filesystem::path downloads_dir_from(const std::string& home, const std::string& user_dirs);
}  // namespace detail

}  // namespace jorv::core::util
