// File-name services of module util: cleaning names, extensions, the name an address suggests, part
// files and the search for a free path.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "core/util.hpp"
#include "core/util_files.hpp"

namespace jorv::core::util {
namespace {

namespace enc = common::encoding;

// A name at this bound still fits the 255 bytes common on Linux file systems after a counter and
// the part suffix are added: 200 + 7 for " (9999)" + 9 for ".jorvpart" = 216.
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxKeptExtBytes = 12;
constexpr std::string_view kPartSuffix = ".jorvpart";
constexpr std::string_view kLastResort = "download";

// Compared with the upper-cased stem; the superscript digits are not touched by ASCII upper-casing.
constexpr std::array<std::string_view, 32> kReserved = {
    "CON",       "PRN",       "AUX",       "NUL",  "CONIN$", "CONOUT$",   "COM0",      "COM1",
    "COM2",      "COM3",      "COM4",      "COM5", "COM6",   "COM7",      "COM8",      "COM9",
    "COM\u00B9", "COM\u00B2", "COM\u00B3", "LPT0", "LPT1",   "LPT2",      "LPT3",      "LPT4",
    "LPT5",      "LPT6",      "LPT7",      "LPT8", "LPT9",   "LPT\u00B9", "LPT\u00B2", "LPT\u00B3",
};

// Bytes from 0x80 up pass, so multi-byte UTF-8 characters survive the byte-by-byte replacement.
bool forbidden(unsigned char c) {
    return c < 32 || c == 127 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
           c == '?' || c == '\\' || c == '|';
}

// Length of the longest prefix of `text` that fits `max` bytes without splitting a character.
std::size_t fit_on_boundary(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text.size();
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Direction marks, embeddings, overrides and isolates (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069)
// would let "invoice\u202Efdp.exe" show as "invoiceexe.pdf".
std::string without_bidi_controls(std::string name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        // All these marks are three bytes long in UTF-8 and start with E2: U+202E is E2 80 AE,
        // U+2066 is E2 81 A6. Other characters starting with E2 are copied byte by byte.
        if (i + 2 < name.size() && name[i] == '\xE2') {
            auto b1 = static_cast<unsigned char>(name[i + 1]), b2 = static_cast<unsigned char>(name[i + 2]);
            if ((b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) ||
                (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
                i += 3;
                continue;
            }
        }
        out += name[i++];
    }
    return out;
}

}  // namespace

std::string sanitize_file_name(std::string_view input) {
    // Names reach here from headers and file systems too; invalid UTF-8 would make cuts and JSON unsound.
    std::string name = without_bidi_controls(common::utf8::lossy(input));
    for (char& c : name) {
        if (forbidden(static_cast<unsigned char>(c))) c = '_';
    }
    name = std::string(common::text::trim_white_space(name));
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    // Leading dots go, so ".bashrc" becomes "bashrc" and is not saved as a hidden file. The min
    // covers a name with nothing but dots or nothing at all, where the search returns npos.
    name.erase(0, std::min(name.find_first_not_of('.'), name.size()));
    if (name.empty()) return std::string(kLastResort);

    // Device names are reserved on Windows whatever extension follows, so the stem ends at the
    // first dot, not the last: "con.tar.gz" gives "CON" and the name becomes "_con.tar.gz".
    // Trailing spaces are dropped so that "nul .txt" is caught too.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (std::find(kReserved.begin(), kReserved.end(), stem) != kReserved.end()) name.insert(0, "_");

    // Runs after the underscore was added, so that byte counts towards the limit. A 250-byte name
    // ending in ".MP4" keeps 196 bytes of head and gets ".mp4", 200 in all. An extension over 12
    // bytes is treated as part of the head and cut with it.
    if (name.size() > kMaxNameBytes) {
        std::string ext = ext_of(name);
        std::string tail;
        std::string_view head = name;
        if (!ext.empty() && ext.size() <= kMaxKeptExtBytes) {
            tail = "." + ext;
            head.remove_suffix(ext.size() + 1);
        }
        head = head.substr(0, fit_on_boundary(head, kMaxNameBytes - tail.size()));
        name = std::string(head) + tail;
    }
    return name;
}

// Gives the extension in lower case without its dot: "Movie.MP4" gives "mp4". It is empty for
// ".bashrc", for "a." and for "dir.d/file", since only the part after the last slash or backslash
// is looked at.
std::string ext_of(std::string_view name) {
    std::size_t slash = name.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return {};
    std::string ext(last.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

// Tries the last path segment, then the host, then the fixed name. The segment is split off before
// decoding, so an encoded slash stays inside it: "a%2Fb.txt" decodes to "a/b.txt" and is cleaned
// to "a_b.txt".
std::string file_name_from_url(std::string_view address) {
    auto url = common::url::parse(address);
    if (!url) return std::string(kLastResort);
    std::string_view path = url->pathname();
    if (!url->has_opaque_path() && path.starts_with('/')) {
        std::string decoded = common::url::percent_decode_lossy(path.substr(path.rfind('/') + 1));
        if (!common::text::trim_white_space(decoded).empty()) return sanitize_file_name(decoded);
    }
    if (url->has_host()) return sanitize_file_name(url->hostname());
    return std::string(kLastResort);
}

// Compares the text of the paths only, without asking the disk. "/a/./b/" equals "/a/b", but ".."
// and links are not resolved, and a leading "." is kept, so "./a" differs from "a".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto components = [](const std::filesystem::path& p) {
        std::vector<std::filesystem::path> out;
        for (const auto& part : p) {
            bool later_dot = part == "." && !out.empty();
            if (!part.empty() && !later_dot) out.push_back(part);
        }
        return out;
    };
    return components(a) == components(b);
}

// Appends to the name itself rather than adding a component: "/d/a.zip" becomes
// "/d/a.zip.jorvpart", in the same folder.
std::filesystem::path part_path(const std::filesystem::path& path) {
    std::filesystem::path out = path;
    out += kPartSuffix;
    return out;
}

bool path_is_free(const std::filesystem::path& path, const PathClaims& claims,
                  std::optional<std::uint64_t> own_id) {
    // Any failing query (missing file, bad component, permission) counts as nothing there. A link counts
    // as itself, so a dangling one planted in a shared folder is a taken path, not a way to redirect bytes.
    auto exists = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0;
    };
    // own_id excuses only a claim. A file or part file on disk makes the path taken even for its
    // own download.
    if (exists(path) || exists(part_path(path))) return false;
    return !claims.path_taken_by_other(own_id, path);
}

// Only finds a name and creates nothing, so the answer can go stale; claim_unique runs it under a
// lock and records the result. "a.txt" is followed by "a (1).txt", "a (2).txt" and so on.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name,
                                  const PathClaims& claims, std::optional<std::uint64_t> own_id) {
    std::filesystem::path first = folder / std::string(name);
    if (path_is_free(first, claims, own_id)) return first;
    std::string ext = ext_of(name);
    std::string_view stem = name;
    // Works by length, since ext_of changes only the case. A numbered name therefore gets a
    // lower-case extension: "P.JPG" becomes "P (1).jpg".
    if (!ext.empty()) stem.remove_suffix(ext.size() + 1);
    for (int n = 1; n <= 9999; ++n) {
        std::string candidate = std::string(stem) + " (" + std::to_string(n) + ")";
        if (!ext.empty()) candidate += "." + ext;
        std::filesystem::path p = folder / candidate;
        if (path_is_free(p, claims, own_id)) return p;
    }
    return folder / (random_hex(4) + "-" + std::string(name));
}

// ---- NameReservations ----

NameReservations::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_), path_(std::move(other.path_)) {}

// Gives up its present claim before taking over the other. The source is left without an owner, so
// its destructor drops nothing.
NameReservations::Reservation& NameReservations::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        key_ = other.key_;
        path_ = std::move(other.path_);
    }
    return *this;
}

NameReservations::Reservation::~Reservation() {
    release();
}

// The owner is cleared first, so a second call does nothing. The plain pointer means the
// NameReservations object must outlive its reservations.
void NameReservations::Reservation::release() {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->drop(key_);
}

// Uses the lock claim_with holds during its search, so a release on another thread waits until
// that search ends.
void NameReservations::drop(std::uint64_t key) {
    std::lock_guard lock(mu_);
    held_.erase(key);
}

namespace {
// The claimant's view: the downloads' claims plus what other claimants hold but have not recorded.
template <class Held>
struct WithHeld : PathClaims {
    // Both members are references, so the view is valid only during the choose call, while the
    // lock protects the held entries.
    const PathClaims& downloads;
    const Held& held;
    WithHeld(const PathClaims& d, const Held& h) : downloads(d), held(h) {}
    bool path_taken_by_other(std::optional<std::uint64_t> own,
                             const std::filesystem::path& path) const override {
        for (const auto& [key, entry] : held) {
            // With an id of 7, entries owned by 7 are passed over. Without an id nothing is mine,
            // not even entries that have no owner either.
            bool mine = own && entry.owner == own;
            if (!mine && same_path(entry.path, path)) return true;
        }
        return downloads.path_taken_by_other(own, path);
    }
};
}  // namespace

NameReservations::Reservation NameReservations::claim_unique(const std::filesystem::path& folder,
                                                             std::string_view name, const PathClaims& claims,
                                                             std::optional<std::uint64_t> own_id) {
    auto held = claim_with([&](const PathClaims& view) { return unique_path(folder, name, view, own_id); },
                           claims, own_id);
    // unique_path returns a path in every case, so the optional is filled and may be dereferenced.
    return std::move(*held);
}

// Lets choose pick a path against a view that includes unrecorded claims, and holds the result
// until the Reservation goes. An empty choice claims nothing.
std::optional<NameReservations::Reservation> NameReservations::claim_with(
    const std::function<std::optional<std::filesystem::path>(const PathClaims&)>& choose,
    const PathClaims& claims, std::optional<std::uint64_t> own_id) {
    // Held across the search so that two claims cannot both find the same free path.
    std::lock_guard lock(mu_);
    WithHeld view(claims, held_);
    auto path = choose(view);
    if (!path) return std::nullopt;
    // Keys are separate from own_id because one owner may hold several claims, and each is dropped
    // on its own.
    std::uint64_t key = next_key_++;
    // The entry takes a copy of the path here, before the next line moves it into the reservation.
    held_.emplace(key, Entry{*path, own_id});
    return Reservation(this, key, std::move(*path));
}

}  // namespace jorv::core::util
