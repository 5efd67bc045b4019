#pragma once
// File names: cleaning any name into one that is safe on disk, extensions, the name an address suggests,
// part files and the search for a free path (namespace util); the name a download is saved under, from
// the server's Content-Disposition header, from the address, with the extension its MIME type implies
// (namespace filename).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::core::util {

// Names and paths are UTF-8; lengths count bytes and every cut falls on a character boundary.

// What the free-path test asks of the download manager: whether a download other than `own_id` that is
// not completed has its folder joined with its file name equal to `path`, compared component by
// component. `own_id` is empty while naming a download that does not exist yet.
class PathClaims {
  public:
    virtual ~PathClaims() = default;
    virtual bool path_taken_by_other(std::optional<std::uint64_t> own_id,
                                     const std::filesystem::path& path) const = 0;
    // Whether `part` is the part file of download `own_id` itself: a run that starts over truncates and
    // reuses it, so it never makes the download's own name look taken.
    virtual bool own_part_file(std::optional<std::uint64_t> /*own_id*/,
                               const std::filesystem::path& /*part*/) const {
        return false;
    }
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

}  // namespace jorv::core::util

namespace jorv::core::filename {

// The final, cleaned name. `content_disposition` and `mime` are the first response's header values (or
// none), `first_url` the address the response came from, `second_url` the download's own address, used
// when the first one names a server script.
std::string resolve(std::optional<std::string_view> content_disposition, std::string_view first_url,
                    std::string_view second_url, std::optional<std::string_view> mime);

// The cleaned name a Content-Disposition value gives, or none. The value may hold raw header bytes:
// text that is not UTF-8 is read as ISO 8859-1 first, the way headers are carried.
std::optional<std::string> from_content_disposition(std::string_view header);

// The extension (without dot) a MIME type implies, or none.
std::optional<std::string> ext_for_mime(std::string_view mime);

// A parameter value without its quotes; backslashes inside quotes take the next character literally.
std::string unquote(std::string_view value);

// Bytes in the charset a (lower-case) label names to UTF-8; an unknown label reads as UTF-8.
std::string decode_charset(std::string_view bytes, std::string_view label);

// Whether a name carries the extension of a server-script page (php, asp, cgi, ...).
bool is_script_name(std::string_view name);

}  // namespace jorv::core::filename
