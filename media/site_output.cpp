// The site tool's output read back: progress marker lines, the per-format tally, the error text and the
// finished file.
#include <algorithm>
#include <cmath>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/proc/proc.hpp"
#include "media/site.hpp"

namespace jorv::media::site {

namespace fs = std::filesystem;

namespace {

// Must match the start of the progress template in download_args_for, after its "download:"
// prefix.
constexpr std::string_view kProgressMarker = "JORVP ";

bool is_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Cuts at Unicode white space and drops empty pieces, so a run of blanks does not shift the
// positions parse_progress counts on. Other characters are copied as their original bytes.
std::vector<std::string> split_white(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto start = pos;
        char32_t c = common::utf8::next(text, pos);
        if (is_space(c)) {
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string has no promised content, so it is cleared before the next piece.
            current.clear();
        } else {
            current.append(text.substr(start, pos - start));
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Takes fractions, as the tool's estimates can have them: "4096.5" gives 4096. The test of the
// first character keeps out "NA", "nan", "inf" and negative numbers, and the finite test "+inf". A
// missing piece gives none too.
std::optional<std::uint64_t> byte_count(const std::vector<std::string>& pieces, std::size_t i) {
    if (i >= pieces.size()) return std::nullopt;
    const auto& s = pieces[i];
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.' || s[0] == '+'))
        return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v) || v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

// Reads the fields in the template's order: status, bytes so far, exact total, estimated total,
// format id. "JORVP downloading 1024 NA 4096.5 137" gives 1024 of 4096 for format 137, because the
// estimate steps in when the exact total is "NA".
std::optional<ProgressLine> parse_progress(std::string_view line) {
    if (!line.starts_with(kProgressMarker)) return std::nullopt;
    auto pieces = split_white(line.substr(kProgressMarker.size()));
    if (pieces.empty()) return std::nullopt;
    ProgressLine r;
    r.finished = pieces[0] == "finished";
    r.downloaded = byte_count(pieces, 1).value_or(0);
    r.total = byte_count(pieces, 2);
    if (!r.total) r.total = byte_count(pieces, 3);
    if (pieces.size() > 4) r.format = pieces[4];
    return r;
}

// Counts the formats joined by plus signs: "137+140" gives 2, and empty parts do not count. A
// later call replaces the count.
void Tally::requested(std::string_view format_id) {
    std::uint32_t n = 0;
    std::size_t start = 0;
    while (start <= format_id.size()) {
        auto plus = format_id.find('+', start);
        auto end = plus == std::string_view::npos ? format_id.size() : plus;
        if (end > start) ++n;
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    requested_ = n;
}

// The byte count does not step back and `finished` stays set once seen, whatever later lines say.
// The total follows the newest line that has one, since estimates change.
const TallyEntry& Tally::update(const ProgressLine& line) {
    auto& e = entries_[line.format];
    e.downloaded = std::max(e.downloaded, line.downloaded);
    if (line.total) e.total = line.total;
    e.finished = e.finished || line.finished;
    return e;
}

std::optional<std::uint64_t> Tally::total() const {
    std::uint64_t sum = 0;
    bool all = true;
    for (const auto& [id, e] : entries_) {
        if (e.total)
            sum += *e.total;
        else
            all = false;
    }
    // The sum is the whole answer only when as many formats as requested have reported and each
    // has a total. With 2 requested and one reported at 80 bytes, the known total is used, or 80
    // if that is larger. The minimum of 1 keeps an empty tally from answering 0.
    if (entries_.size() >= std::max<std::uint32_t>(requested_, 1) && all) return sum;
    if (known_) return std::max(*known_, sum);
    if (sum > 0) return sum;
    return std::nullopt;
}

namespace {

// Strips the tool's prefixes: "ERROR: [site] abc123: Video unavailable" becomes "Video
// unavailable". After the bracket, the text before ": " goes only if it has no space, so an
// ordinary sentence with a colon stays whole.
std::string clean_error_line(std::string line) {
    std::string_view t = line;
    while (t.starts_with("ERROR:")) t.remove_prefix(6);
    std::string s(common::text::trim_white_space(t));
    if (!s.starts_with("[")) return s;
    auto at = s.find("]: ");
    if (at == std::string::npos) at = s.find("] ");
    if (at != std::string::npos) {
        std::size_t i = at;
        while (i < s.size() && (s[i] == ']' || s[i] == ':')) ++i;
        s = std::string(common::text::trim_white_space(std::string_view(s).substr(i)));
    }
    if (auto colon = s.find(": "); colon != std::string::npos) {
        if (colon == 0)
            s.erase(0, 2);
        else if (s.substr(0, colon).find(' ') == std::string::npos)
            s.erase(0, colon + 2);
    }
    return s;
}

}  // namespace

// Searches from the end, so the last "ERROR:" line wins. Without one the last line that is not
// blank is used, and with no text at all a general message.
MediaError error_from(std::string_view stderr_text) {
    auto lines = core::proc::lines_of(stderr_text);
    std::optional<std::string> picked;
    for (auto it = lines.rbegin(); it != lines.rend() && !picked; ++it)
        if (it->starts_with("ERROR:")) picked = *it;
    for (auto it = lines.rbegin(); it != lines.rend() && !picked; ++it)
        if (!common::text::trim_white_space(*it).empty())
            picked = std::string(common::text::trim_white_space(*it));
    if (!picked) return MediaError::other("yt-dlp failed");
    if (common::text::ascii_lower(*picked).find("drm") != std::string::npos) return MediaError::encrypted();
    return MediaError::other(clean_error_line(*picked));
}

// Looks for the wanted name plus one extension: for "clip" it takes "clip.mp4", but not
// "clip.f137.mp4", whose stem is "clip.f137", nor the tool's unfinished "clip.mp4.part". With
// several matches the first in sorted order is returned.
std::optional<fs::path> find_output(const fs::path& output) {
    auto folder = output.parent_path();
    auto wanted = output.filename();
    if (folder.empty() || wanted.empty()) return std::nullopt;
    std::error_code ec;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path());
    // Covers opening the folder as well as a failure halfway through; a partial listing is not
    // searched.
    if (ec) return std::nullopt;
    // Sorted, so that the answer does not hang on the file system's listing order.
    std::ranges::sort(names);
    for (const auto& p : names) {
        if (!fs::is_regular_file(p, ec)) continue;
        auto name = p.filename().native();
        auto dot = name.rfind('.');
        std::string stem = name, ext;
        // A dot in first place begins a hidden file's name, not an extension.
        if (dot != std::string::npos && dot != 0) {
            stem = name.substr(0, dot);
            ext = name.substr(dot + 1);
        }
        if (stem == wanted.native() && ext != "part" && ext != "ytdl") return p;
    }
    return std::nullopt;
}

}  // namespace jorv::media::site
