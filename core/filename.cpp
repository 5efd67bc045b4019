// File names: the cleaning, extension, address and free-path rules of namespace util, then the naming
// of a download from its first response (namespace filename).
#include "core/filename.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "core/util.hpp"

namespace jorv::core::util {
namespace {

// Counted in bytes, not characters. The longest numbered suffix, " (9999)", adds 7 bytes and the
// part suffix 9, so a full name grows to 216 and stays under the 255 bytes common file systems
// allow.
constexpr std::size_t kMaxNameBytes = 200;
// Whatever follows the last dot counts as an extension worth keeping through a cut only up to this
// length; anything longer is shortened with the rest of the name.
constexpr std::size_t kMaxKeptExtBytes = 12;
constexpr std::string_view kPartSuffix = ".jorvpart";
// from_content_disposition compares with this same word as a literal to notice that nothing usable
// was left, so the two must change together.
constexpr std::string_view kLastResort = "download";

// Compared with the upper-cased stem; the superscript digits are not touched by ASCII upper-casing.
constexpr std::array<std::string_view, 32> kReserved = {
    "CON",       "PRN",       "AUX",       "NUL",  "CONIN$", "CONOUT$",   "COM0",      "COM1",
    "COM2",      "COM3",      "COM4",      "COM5", "COM6",   "COM7",      "COM8",      "COM9",
    "COM\u00B9", "COM\u00B2", "COM\u00B3", "LPT0", "LPT1",   "LPT2",      "LPT3",      "LPT4",
    "LPT5",      "LPT6",      "LPT7",      "LPT8", "LPT9",   "LPT\u00B9", "LPT\u00B2", "LPT\u00B3",
};

// Takes an unsigned char because bytes of multi-byte UTF-8 characters are 128 and up: as negative
// signed values they would pass the `c < 32` test and every non-ASCII letter would be replaced.
bool forbidden(unsigned char c) {
    return c < 32 || c == 127 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
           c == '?' || c == '\\' || c == '|';
}

// Length of the longest prefix of `text` that fits `max` bytes without splitting a character.
std::size_t fit_on_boundary(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text.size();
    // text[n] is the first byte left out. While it is a continuation byte the cut lies inside a
    // character, so it moves back: with max 200 and a two-byte character at 199 and 200, the
    // result is 199.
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
        if (i + 2 < name.size() && name[i] == '\xE2') {
            auto b1 = static_cast<unsigned char>(name[i + 1]), b2 = static_cast<unsigned char>(name[i + 2]);
            // In UTF-8 these marks are E2 80 or E2 81 and a third byte; U+202E is E2 80 AE. Other
            // characters that start with E2, such as the euro sign E2 82 AC, fall through and are
            // copied byte by byte.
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

// Makes one path component from any text and never returns an empty string. The order matters: the
// length is measured last, after replacement characters and the "_" prefix may have made the name
// longer. Separators become "_", so "a/b" gives "a_b"; a caller that wants only the last component
// must split first.
std::string sanitize_file_name(std::string_view input) {
    // Names reach here from headers and file systems too; invalid UTF-8 would make cuts and JSON unsound.
    std::string name = without_bidi_controls(common::utf8::lossy(input));
    for (char& c : name) {
        if (forbidden(static_cast<unsigned char>(c))) c = '_';
    }
    name = std::string(common::text::trim_white_space(name));
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    // Leading dots go, so ".bashrc" becomes "bashrc" and no name comes out hidden or as "..". A
    // name of dots alone is already empty here, and the min turns npos into a count of 0.
    name.erase(0, std::min(name.find_first_not_of('.'), name.size()));
    if (name.empty()) return std::string(kLastResort);

    // Windows reserves device names whatever extension follows, so the stem ends at the first dot,
    // not the last: "con.tar.gz" is tested as "CON" and becomes "_con.tar.gz". Spaces before the
    // dot are dropped for the test, which catches "con .txt" too.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (std::find(kReserved.begin(), kReserved.end(), stem) != kReserved.end()) name.insert(0, "_");

    if (name.size() > kMaxNameBytes) {
        std::string ext = ext_of(name);
        std::string tail;
        std::string_view head = name;
        // The extension is set aside so that the cut falls on the stem: 300 bytes plus ".zip" keep
        // 196 bytes of stem and the 4 of ".zip". ext_of returns lower case, so a cut name that
        // ended in ".ZIP" ends in ".zip".
        if (!ext.empty() && ext.size() <= kMaxKeptExtBytes) {
            tail = "." + ext;
            head.remove_suffix(ext.size() + 1);
        }
        head = head.substr(0, fit_on_boundary(head, kMaxNameBytes - tail.size()));
        name = std::string(head) + tail;
    }
    return name;
}

// Gives the lower-cased text after the last dot of the last component, without the dot: "A.tar.GZ"
// gives "gz". Only ASCII letters change, so the result has the byte length of the original and
// callers can strip it by size.
std::string ext_of(std::string_view name) {
    std::size_t slash = name.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::size_t dot = last.rfind('.');
    // A leading dot marks a hidden file and a trailing dot has nothing after it; both count as no
    // extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return {};
    std::string ext(last.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

// Tries the last path segment, then the host name, then the fixed fallback, so the caller gets a
// usable name even for an address that does not parse.
std::string file_name_from_url(std::string_view address) {
    auto url = common::url::parse(address);
    if (!url) return std::string(kLastResort);
    std::string_view path = url->pathname();
    if (!url->has_opaque_path() && path.starts_with('/')) {
        // The segment is picked before decoding: an encoded slash belongs to the name and must not
        // split it. "/x/a%2Fb.zip" decodes to "a/b.zip" and is sanitized to "a_b.zip".
        std::string decoded = common::url::percent_decode_lossy(path.substr(path.rfind('/') + 1));
        if (!common::text::trim_white_space(decoded).empty()) return sanitize_file_name(decoded);
    }
    if (url->has_host()) return sanitize_file_name(url->hostname());
    return std::string(kLastResort);
}

// Compares spelling only and never asks the file system, so it also works for files that do not
// exist yet. "/a/./b/" equals "/a/b", but ".." and links are not resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto components = [](const std::filesystem::path& p) {
        std::vector<std::filesystem::path> out;
        for (const auto& part : p) {
            // A leading "." is kept, so "./a" and "a" stay different; later ones and the empty
            // part left by a trailing slash carry no meaning.
            bool later_dot = part == "." && !out.empty();
            if (!part.empty() && !later_dot) out.push_back(part);
        }
        return out;
    };
    return components(a) == components(b);
}

std::filesystem::path part_path(const std::filesystem::path& path) {
    std::filesystem::path out = path;
    // Appends to the file name itself, "a.zip" to "a.zip.jorvpart"; the `/` operator would make a
    // child of it. The part file therefore sits in the same folder as the final file.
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
    if (exists(path)) return false;
    // A part file on disk blocks the name too, because another download may still be writing it.
    // The exception is the claimant's own part file, which lets a resumed download keep its name.
    if (auto part = part_path(path); exists(part) && !claims.own_part_file(own_id, part)) return false;
    return !claims.path_taken_by_other(own_id, path);
}

// Tries the name as given, then " (1)" to " (9999)" before the extension: "a.zip" gives "a
// (1).zip" and "a.tar.gz" gives "a.tar (1).gz". `name` must be one bare component, since joining
// an absolute path would replace the folder. The answer holds only as long as nobody else takes
// the path, which is why claim_unique runs this under its lock.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name,
                                  const PathClaims& claims, std::optional<std::uint64_t> own_id) {
    std::filesystem::path first = folder / std::string(name);
    if (path_is_free(first, claims, own_id)) return first;
    std::string ext = ext_of(name);
    std::string_view stem = name;
    if (!ext.empty()) stem.remove_suffix(ext.size() + 1);
    for (int n = 1; n <= 9999; ++n) {
        std::string candidate = std::string(stem) + " (" + std::to_string(n) + ")";
        if (!ext.empty()) candidate += "." + ext;
        std::filesystem::path p = folder / candidate;
        if (path_is_free(p, claims, own_id)) return p;
    }
    // With all the numbers taken, a random prefix ends the search, so there is always a path to
    // return.
    return folder / (random_hex(4) + "-" + std::string(name));
}

// ---- NameReservations ----

NameReservations::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_), path_(std::move(other.path_)) {}

NameReservations::Reservation& NameReservations::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // Gives up the claim held so far before taking the other one over, or its entry would stay
        // in the registry for good. The self-check keeps a self-move from dropping the claim it
        // should keep.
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

void NameReservations::Reservation::release() {
    // Clearing the owner first makes a second call do nothing: a moved-from or already released
    // Reservation drops nothing in its destructor. The owner is a plain pointer, so the registry
    // must outlive its Reservations.
    if (auto* owner = std::exchange(owner_, nullptr)) owner->drop(key_);
}

// Takes the mutex claim_with searches under, so an entry does not vanish from held_ while another
// thread's search walks it.
void NameReservations::drop(std::uint64_t key) {
    std::lock_guard lock(mu_);
    held_.erase(key);
}

namespace {
// The claimant's view: the downloads' claims plus what other claimants hold but have not recorded.
template <class Held>
struct WithHeld : PathClaims {
    // Both are references: the view is valid only during the call that `choose` gets it for and
    // must not be kept.
    const PathClaims& downloads;
    const Held& held;
    WithHeld(const PathClaims& d, const Held& h) : downloads(d), held(h) {}
    bool path_taken_by_other(std::optional<std::uint64_t> own,
                             const std::filesystem::path& path) const override {
        for (const auto& [key, entry] : held) {
            // The test of `own` itself matters: two empty ids compare equal, so without it two
            // claimants without an id would each take the other's entry for their own and could
            // get the same path.
            bool mine = own && entry.owner == own;
            if (!mine && same_path(entry.path, path)) return true;
        }
        return downloads.path_taken_by_other(own, path);
    }
    bool own_part_file(std::optional<std::uint64_t> own, const std::filesystem::path& part) const override {
        return downloads.own_part_file(own, part);
    }
};
}  // namespace

NameReservations::Reservation NameReservations::claim_unique(const std::filesystem::path& folder,
                                                             std::string_view name, const PathClaims& claims,
                                                             std::optional<std::uint64_t> own_id) {
    auto held = claim_with([&](const PathClaims& view) { return unique_path(folder, name, view, own_id); },
                           claims, own_id);
    // unique_path returns a path in every case, so claim_with cannot come back empty here and the
    // optional needs no check.
    return std::move(*held);
}

std::optional<NameReservations::Reservation> NameReservations::claim_with(
    const std::function<std::optional<std::filesystem::path>(const PathClaims&)>& choose,
    const PathClaims& claims, std::optional<std::uint64_t> own_id) {
    // Held across the search so that two claims cannot both find the same free path.
    std::lock_guard lock(mu_);
    // `choose` runs with the lock held and sees the paths reserved by claimants that have no
    // recorded download yet, besides those the downloads already claim.
    WithHeld view(claims, held_);
    auto path = choose(view);
    // No path chosen leaves the registry as it was: no key is used and no entry is made.
    if (!path) return std::nullopt;
    // Entries go by a fresh number, not by path, so one owner may hold the same path twice and
    // releasing one Reservation leaves the other's entry in place.
    std::uint64_t key = next_key_++;
    // The entry copies the path before the next line moves it into the Reservation.
    held_.emplace(key, Entry{*path, own_id});
    return Reservation(this, key, std::move(*path));
}

}  // namespace jorv::core::util

namespace jorv::core::filename {
namespace {

namespace enc = common::encoding;

// Extensions that name the program on the server rather than the content it sends. They are
// compared with ext_of's result, so they must be lower case and without a dot.
constexpr std::array<std::string_view, 8> kScriptExts = {"pl",  "do",  "php",  "asp",
                                                         "jsp", "cgi", "aspx", "action"};

// Types must be written in lower case, as ext_for_mime lowers only the header's side.
// application/octet-stream has no row on purpose of the lookup: a type without one leaves the name
// unchanged.
constexpr std::pair<std::string_view, std::string_view> kMimeExts[] = {
    {"application/zip", "zip"},
    {"application/x-zip-compressed", "zip"},
    {"application/x-rar-compressed", "rar"},
    {"application/vnd.rar", "rar"},
    {"application/x-7z-compressed", "7z"},
    {"application/gzip", "gz"},
    {"application/x-gzip", "gz"},
    {"application/x-tar", "tar"},
    {"application/x-bzip2", "bz2"},
    {"application/x-xz", "xz"},
    {"application/zstd", "zst"},
    {"application/pdf", "pdf"},
    {"application/msword", "doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/x-msdownload", "exe"},
    {"application/x-msdos-program", "exe"},
    {"application/vnd.microsoft.portable-executable", "exe"},
    {"application/x-msi", "msi"},
    {"application/x-ms-installer", "msi"},
    {"application/x-apple-diskimage", "dmg"},
    {"application/vnd.android.package-archive", "apk"},
    {"application/x-iso9660-image", "iso"},
    {"application/epub+zip", "epub"},
    {"application/json", "json"},
    {"text/plain", "txt"},
    {"text/csv", "csv"},
    {"text/html", "html"},
    {"image/jpeg", "jpg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
    {"audio/mpeg", "mp3"},
    {"audio/mp4", "m4a"},
    {"audio/aac", "aac"},
    {"audio/ogg", "ogg"},
    {"audio/wav", "wav"},
    {"audio/x-wav", "wav"},
    {"audio/flac", "flac"},
    {"audio/webm", "weba"},
    {"video/mp4", "mp4"},
    {"video/x-matroska", "mkv"},
    {"video/webm", "webm"},
    {"video/quicktime", "mov"},
    {"video/x-msvideo", "avi"},
    {"video/x-flv", "flv"},
    {"video/mp2t", "ts"},
    {"video/mpeg", "mpg"},
    {"video/3gpp", "3gp"},
    {"application/vnd.apple.mpegurl", "m3u8"},
    {"application/x-mpegurl", "m3u8"},
    {"application/dash+xml", "mpd"},
};

bool is_blank(std::string_view s) {
    return common::text::trim_white_space(s).empty();
}

// Splits at ";" outside double quotes; inside them a backslash protects the next character. Quotes
// and backslashes stay in the pieces.
std::vector<std::string_view> split_params(std::string_view header) {
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < header.size(); ++i) {
        char c = header[i];
        if (quoted && c == '\\') {
            // Steps over the protected character, so an escaped quote does not end the quoted
            // part. A backslash at the very end moves i past the size, which just ends the loop.
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            out.push_back(header.substr(start, i - start));
            start = i + 1;
        }
    }
    // The rest after the last separator is a piece too, possibly an empty one. The pieces are
    // views into `header`, which must outlive them.
    out.push_back(header.substr(std::min(start, header.size())));
    return out;
}

// The value of an extended parameter (charset'language'percent-encoded bytes), or none when its
// apostrophes are missing.
std::optional<std::string> decode_ext_value(std::string_view raw) {
    std::string v = unquote(raw);
    std::size_t a = v.find('\'');
    if (a == std::string::npos) return std::nullopt;
    std::size_t b = v.find('\'', a + 1);
    if (b == std::string::npos) return std::nullopt;
    std::string charset =
        common::text::ascii_lower(common::text::trim_white_space(std::string_view(v).substr(0, a)));
    // The escapes stand for bytes in the named charset, so they are undone before the conversion.
    // UTF-8'en'%C3%A9.txt gives the bytes C3 A9 and then "é.txt"; the language between the
    // apostrophes is ignored.
    return decode_charset(common::url::percent_decode(std::string_view(v).substr(b + 1)), charset);
}

// Strict decoder: a length that is not a multiple of 4, a character outside the alphabet or
// misplaced padding gives none, and an empty input gives an empty string. Four characters fill 24
// bits, cut into three bytes less the padding: "TWE=" gives "Ma", while "TWF=" is refused because
// its spare bits are not zero.
std::optional<std::string> base64_decode(std::string_view s) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (s.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 4) {
        bool last = i + 4 == s.size();
        int pad = 0;
        // Padding counts only in the last group; an "=" anywhere else is looked up in the
        // alphabet, not found, and fails the whole text.
        if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            std::uint32_t d = 0;
            if (k < 4 - pad) {
                std::size_t pos = alphabet.find(s[i + k]);
                if (pos == std::string_view::npos) return std::nullopt;
                d = static_cast<std::uint32_t>(pos);
            }
            v = (v << 6) | d;
        }
        // Canonical form only: the bits that padding leaves over must be zero.
        if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return std::nullopt;
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::optional<std::string> q_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < s.size()) {
            // Two hex digits make one byte, "=E9" being 14 * 16 + 9 = 233. Wrong digits fail the
            // whole word, but an "=" with fewer than two characters after it is kept as it is.
            int hi = common::text::hex_value(s[i + 1]), lo = common::text::hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The three views point into the searched string. For "=?UTF-8?Q?a_b?=" begin is 0, end is 15 and
// text is "a_b".
struct EncodedWord {
    std::size_t begin, end;  // of the whole "=?...?=" match
    std::string_view charset, encoding, text;
};

// The leftmost match of =\?([^?]+)\?([bBqQ])\?([^?]*)\?= at or after `from`.
std::optional<EncodedWord> find_encoded_word(std::string_view s, std::size_t from) {
    for (std::size_t start = s.find("=?", from); start != std::string_view::npos;
         start = s.find("=?", start + 1)) {
        std::size_t cs = start + 2;
        std::size_t q1 = s.find('?', cs);
        if (q1 == std::string_view::npos || q1 == cs) continue;
        if (q1 + 2 >= s.size() || std::string_view("bBqQ").find(s[q1 + 1]) == std::string_view::npos ||
            s[q1 + 2] != '?')
            continue;
        std::size_t ts = q1 + 3;
        std::size_t q3 = s.find('?', ts);
        // The text part cannot hold a "?", so the first one found must begin the closing "?=";
        // otherwise the search goes on from the next "=?".
        if (q3 == std::string_view::npos || q3 + 1 >= s.size() || s[q3 + 1] != '=') continue;
        return EncodedWord{start, q3 + 2, s.substr(cs, q1 - cs), s.substr(q1 + 1, 1), s.substr(ts, q3 - ts)};
    }
    return std::nullopt;
}

// RFC 2047 words; none when no word matches or one of them does not decode.
std::optional<std::string> decode_encoded_words(std::string_view v) {
    std::string out;
    std::size_t pos = 0;
    bool any = false;
    while (auto w = find_encoded_word(v, pos)) {
        std::string_view before = v.substr(pos, w->begin - pos);
        // Blank text in front of a word is dropped: RFC 2047 has the space between neighbouring
        // words ignored, since a long name is split into several. Text that is not blank is kept
        // with its spaces.
        if (!is_blank(before)) out += before;
        std::optional<std::string> bytes =
            (w->encoding == "b" || w->encoding == "B") ? base64_decode(w->text) : q_decode(w->text);
        // One bad word gives up the whole value rather than return half a name; decode_plain_value
        // then tries its other readings on the text.
        if (!bytes) return std::nullopt;
        out += decode_charset(*bytes, common::text::ascii_lower(w->charset));
        pos = w->end;
        any = true;
    }
    if (!any) return std::nullopt;
    out += v.substr(pos);
    return out;
}

// A plain "filename" value: encoded words, percent-encoded UTF-8, or UTF-8 that travelled as ISO 8859-1.
std::string decode_plain_value(std::string_view raw) {
    std::string v = unquote(raw);
    if (v.find("=?") != std::string::npos && v.find("?=") != std::string::npos) {
        if (auto words = decode_encoded_words(v)) return *words;
    }
    if (v.find('%') != std::string::npos) {
        std::string decoded = common::url::percent_decode(v);
        // Bytes that are not UTF-8 mean the percent signs were probably not an encoding of it:
        // "%E9.txt" gives a lone E9 and keeps its literal text.
        if (common::utf8::valid(decoded)) return decoded;
    }
    // Turns each character back into the one byte it had in ISO 8859-1. "é" that arrived as U+00C3
    // U+00A9 becomes C3 A9, valid UTF-8 again, while a true U+00E9 becomes a lone E9 and is left
    // alone.
    std::string bytes;
    bool high = false;
    for (std::size_t pos = 0; pos < v.size();) {
        char32_t c = common::utf8::next(v, pos);
        // A character above U+00FF cannot come from ISO 8859-1, so the text is already proper
        // Unicode.
        if (c > 0xFF) return v;
        high = high || c >= 0x80;
        bytes += static_cast<char>(c);
    }
    if (high && common::utf8::valid(bytes)) return bytes;
    return v;
}

}  // namespace

// Trims the value and removes quotes and escapes only if a quote stands at both ends; otherwise
// backslashes stay as they are. A lone backslash before the closing quote is dropped.
std::string unquote(std::string_view value) {
    std::string_view v = common::text::trim_white_space(value);
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
    std::string_view inner = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\') {
            if (++i < inner.size()) out += inner[i];
        } else {
            out += inner[i];
        }
    }
    return out;
}

// The label must come in lower case, as both callers here pass it. An empty label, as in
// ''name.txt, is read as UTF-8.
std::string decode_charset(std::string_view bytes, std::string_view label) {
    if (label.empty() || label == "utf-8" || label == "utf8") return common::utf8::lossy(bytes);
    return enc::decode_label(bytes, label);
}

// Returns a sanitized name, or none when the header gives no usable one, so that resolve can turn
// to the address.
std::optional<std::string> from_content_disposition(std::string_view raw_header) {
    // Header values are carried as ISO 8859-1 text; raw bytes that are not UTF-8 are brought to that form.
    std::string header =
        common::utf8::valid(raw_header) ? std::string(raw_header) : common::utf8::from_latin1(raw_header);
    std::optional<std::string> extended, plain;
    for (std::string_view param : split_params(header)) {
        std::size_t eq = param.find('=');
        // Pieces without "=" such as "attachment" name no parameter. When a parameter is repeated,
        // the last one counts.
        if (eq == std::string_view::npos) continue;
        std::string key = common::text::ascii_lower(common::text::trim_white_space(param.substr(0, eq)));
        std::string_view value = common::text::trim_white_space(param.substr(eq + 1));
        if (key == "filename*") {
            extended = decode_ext_value(value);
        } else if (key == "filename") {
            plain = decode_plain_value(value);
        }
    }
    // The extended form wins wherever it stands in the header, because it states its charset; one
    // that does not decode leaves the plain form in use.
    const std::optional<std::string>& chosen = extended ? extended : plain;
    if (!chosen) return std::nullopt;
    std::string_view text = *chosen;
    std::size_t slash = text.find_last_of("/\\");
    // Keeps only the last component, so a name like "../../a.txt" gives "a.txt" and cannot choose
    // a folder. This has to precede the cleaning, which turns separators into "_".
    std::string_view component = slash == std::string_view::npos ? text : text.substr(slash + 1);
    std::string cleaned = util::sanitize_file_name(component);
    // Tells a blank name, which yields the fallback word, from a header that really says
    // "download".
    if (cleaned == "download" && is_blank(component)) return std::nullopt;
    return cleaned;
}

// Parameters are cut off first: "Text/HTML; charset=utf-8" is looked up as "text/html" and gives
// "html".
std::optional<std::string> ext_for_mime(std::string_view mime) {
    std::string key =
        common::text::ascii_lower(common::text::trim_white_space(mime.substr(0, mime.find(';'))));
    for (const auto& [type, ext] : kMimeExts) {
        if (type == key) return std::string(ext);
    }
    return std::nullopt;
}

bool is_script_name(std::string_view name) {
    std::string ext = util::ext_of(name);
    return std::find(kScriptExts.begin(), kScriptExts.end(), ext) != kScriptExts.end();
}

// Names a download from the best source at hand: the header, then the first address, then the
// second if the first names a script. The MIME type only supplies a missing extension or replaces
// a script's: "get.php" sent as application/pdf becomes "get.pdf", but "a.bin" sent as text/plain
// stays.
std::string resolve(std::optional<std::string_view> content_disposition, std::string_view first_url,
                    std::string_view second_url, std::optional<std::string_view> mime) {
    std::optional<std::string> name;
    if (content_disposition) name = from_content_disposition(*content_disposition);
    if (!name) {
        name = util::file_name_from_url(first_url);
        if (is_script_name(*name)) name = util::file_name_from_url(second_url);
    }
    if (mime) {
        if (auto x = ext_for_mime(*mime)) {
            if (util::ext_of(*name).empty()) {
                *name += "." + *x;
            } else if (is_script_name(*name)) {
                // The dot is sure to exist, since is_script_name matched an extension after it.
                name->erase(name->rfind('.'));
                *name += "." + *x;
            }
        }
    }
    // Cleaned once more because an added extension can pass the limit: 200 bytes plus ".html" make
    // 205, and the stem is cut to 195.
    return util::sanitize_file_name(*name);
}

}  // namespace jorv::core::filename
