// The link collector, text decoding and the readers of plain text and markup.
#include "core/adds/linkfile.hpp"

#include <re2/re2.h>

#include <optional>

#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"

namespace jorv::core::linkfile {
namespace {

namespace url = common::url;
namespace text = common::text;
namespace utf8 = common::utf8;

// RE2's \s, \w and \b are ASCII-only; these are the Unicode classes the patterns mean.
#define JORV_WS R"(\s\x0B\x{85}\p{Z})"
// Spells the inside of a character class, so it has to stand between square brackets wherever it
// is used. The two zero-width joiners count as word characters here as well.
#define JORV_WORD R"(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D})"

// The address pattern without its leading word boundary, which is checked in code (see word_before).
const RE2& address_re() {
    static const RE2 re(R"re((?i)(?:https?|ftp)://[^)re" JORV_WS
                        R"re("'<>\[\]()\\{}^`\x00-\x1f\x7f\x{FFFD}]+)re");
    return re;
}

// Serves two searches: links_in_plain_text finds candidates with it, and take_match finds further
// schemes inside one match.
const RE2& scheme_re() {
    static const RE2 re(R"((?i)(?:https?|ftp)://)");
    return re;
}

const RE2& word_char_re() {
    static const RE2 re("[" JORV_WORD "]");
    return re;
}

const RE2& token_re() {
    // The order of the alternatives matters. Comment and CDATA come first so that "<!-- a > b -->"
    // is one token; the plain tag form would end it at the first ">". A "<" with no ">" before the
    // next "<" is no token and stays text.
    static const RE2 re(R"re((?s)<!--.*?-->|<!\[CDATA\[.*?\]\]>|<[^<>]*>)re");
    return re;
}

const RE2& attribute_re() {
    // Group 1 is the name; the value lands in group 2 (double quotes), 3 (single quotes) or 4
    // (bare). An attribute without "=" never matches.
    static const RE2 re(R"re(([A-Za-z_:][-)re" JORV_WORD R"re(:.]*)[)re" JORV_WS R"re(]*=[)re" JORV_WS
                        R"re(]*(?:"([^"]*)"|'([^']*)'|([^)re" JORV_WS R"re("'=<>`]+)))re");
    return re;
}

// `<base\b[^>]*?\bhref`, with the two word boundaries written as a non-word character on their side.
const RE2& base_re() {
#define JORV_NOT_WORD "[^" JORV_WORD ">]"
    // The one-character branch covers `<base href=`, where a single space has to serve as both
    // boundaries. The longer branch covers `<base target="x" href=`, and `<basefont` matches
    // neither.
    static const RE2 re(R"re((?is)<base(?:)re" JORV_NOT_WORD "|" JORV_NOT_WORD R"re([^>]*?)re" JORV_NOT_WORD
                        R"re()href[)re" JORV_WS R"re(]*=[)re" JORV_WS
                        R"re(]*(?:"([^"]*)"|'([^']*)'|([^)re" JORV_WS R"re(>]+)))re");
#undef JORV_NOT_WORD
    return re;
}

std::string_view view(const re2::StringPiece& p) {
    return {p.data(), p.size()};
}

// Whether the character that ends just before `pos` is a Unicode word character.
bool word_before(std::string_view s, std::size_t pos) {
    if (pos == 0) return false;
    auto c = static_cast<unsigned char>(s[pos - 1]);
    if (c < 0x80) return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '_';
    // Steps back over continuation bytes to the lead byte, four bytes at the furthest, to test the
    // whole character. For "é" (C3 A9) it starts on A9 and stops on C3.
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return RE2::FullMatch(re2::StringPiece(s.data() + start, pos - start), word_char_re());
}

// Moves `pos` past the character when it is white space and leaves it alone otherwise, so callers
// can loop on the result.
bool is_white(std::string_view s, std::size_t& pos) {
    std::size_t at = pos;
    if (text::is_white_space(utf8::next(s, at))) {
        pos = at;
        return true;
    }
    return false;
}

std::string_view trim_leading_white(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size() && is_white(s, pos)) {
    }
    return s.substr(pos);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so each occurrence is decoded once: "&amp;amp;"
    // becomes "&amp;" and not "&". This also keeps the loop finite if `to` contains `from`.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

void push_piece(std::string_view piece, Links& links) {
    while (!piece.empty() && std::string_view(",.!*:;?").find(piece.back()) != std::string_view::npos) {
        piece.remove_suffix(1);
    }
    links.push(piece, "");
}

// One match of the address pattern: cut for CSV, "&amp;" decoded, and addresses written without a gap
// split apart.
void take_match(std::string_view match, Links& links, bool csv) {
    if (csv) match = match.substr(0, match.find_first_of(",;"));
    std::string s(match);
    replace_all(s, "&amp;", "&");
    re2::StringPiece input(s);
    std::size_t start = 0, pos = 0;
    re2::StringPiece m;
    while (pos < s.size() && scheme_re().Match(input, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
        std::size_t p = static_cast<std::size_t>(m.data() - s.data());
        if (p > start) {
            auto before = static_cast<unsigned char>(s[p - 1]);
            if (text::is_ascii_alpha(before) || text::is_ascii_digit(before) || before == ';' ||
                before == ',') {
                push_piece(std::string_view(s).substr(start, p - start), links);
                start = p;
            }
        }
        pos = p + m.size();
    }
    // The piece after the last split, or the whole match when nothing was split.
    push_piece(std::string_view(s).substr(start), links);
}

// Elements that do not end a run of text, so an address broken up by `<b>` or by a `w:r` and `w:t`
// pair is still read in one piece. Expects what local_name returns: lower case, without a prefix.
bool is_inline(std::string_view local) {
    static constexpr std::string_view names[] = {
        "a",       "abbr",     "b",     "big",    "bookmarkend", "bookmarkstart",
        "cite",    "code",     "color", "del",    "em",          "font",
        "i",       "ins",      "kbd",   "lang",   "mark",        "nobr",
        "noproof", "prooferr", "q",     "r",      "rfonts",      "rpr",
        "samp",    "small",    "span",  "strong", "sub",         "sup",
        "sz",      "szcs",     "t",     "tt",     "u",           "var",
        "wbr"};
    for (auto n : names) {
        if (n == local) return true;
    }
    return false;
}

// Attributes whose whole value is an address and may be relative. Values of other attributes are
// searched for absolute addresses instead.
bool is_address_attribute(std::string_view local) {
    return local == "src" || local == "href" || local == "poster" || local == "data-src" ||
           local == "data-href";
}

// Drops everything up to the last colon and lowers the case, so "xlink:href" compares as "href".
std::string local_name(std::string_view name) {
    auto colon = name.rfind(':');
    return text::ascii_lower(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// Counted in characters, not bytes.
constexpr std::size_t kAnchorChars = 300;

// An open `a` element: its address and its text with white space collapsed as it arrives, kept only a
// little past what can be shown so that a never-closed anchor cannot hold the whole page.
struct Anchor {
    std::string address;
    std::string words;
    // A gap has been seen but not written. It is written before the next visible character, so
    // white space at either end of the text is dropped.
    bool space = false;
    void add(std::string_view t) {
        std::size_t pos = 0;
        // A UTF-8 character takes at most four bytes, so going past (300 + 1) * 4 = 1204 bytes
        // guarantees at least 301 characters, enough for shown() to know that the text has to be
        // cut.
        while (pos < t.size() && words.size() <= (kAnchorChars + 1) * 4) {
            std::size_t at = pos;
            char32_t c = utf8::next(t, at);
            if (text::is_white_space(c)) {
                space = !words.empty();
            } else {
                if (space) words += ' ';
                space = false;
                words.append(t.substr(pos, at - pos));
            }
            pos = at;
        }
    }
    std::string shown() const {
        std::size_t pos = 0, count = 0;
        while (pos < words.size() && count < kAnchorChars) {
            utf8::next(words, pos);
            ++count;
        }
        // Reaching the end means the text has at most kAnchorChars characters and is returned
        // whole; otherwise it is cut at a character boundary and gets an ellipsis.
        if (pos >= words.size()) return words;
        return words.substr(0, pos) + "\u2026";
    }
};

bool http_like(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ftp";
}

// The state kept while links_in_markup walks the tokens. Text goes to add_text and tags to tag(),
// which flushes the run at elements that are not inline and passes attributes to attribute(). That
// method pushes addresses and opens the anchor whose text close_anchor later delivers.
struct MarkupScan {
    Links& links;
    bool html;
    // Set for HTML alone, and only when a base address parsed; without it relative addresses are
    // not resolved.
    std::optional<url::Url> base;
    // Text since the last flush, joined across inline tags.
    std::string run;
    std::optional<Anchor> anchor;

    // The same text serves twice: it may contain written addresses, and it is the caption of an
    // open anchor.
    void add_text(std::string_view t) {
        run += t;
        if (anchor) anchor->add(t);
    }
    void flush() {
        if (run.empty()) return;
        links_in_plain_text(run, links, false);
        run.clear();
    }
    // The link was pushed without text when the tag opened, so the caption is filled in now. The
    // lookup needs the normalised form, which is why the address goes through the parser. An
    // anchor with no visible text changes nothing.
    void close_anchor() {
        if (!anchor) return;
        auto shown = anchor->shown();
        if (!shown.empty()) {
            if (auto parsed = url::parse(anchor->address)) links.give_text(parsed->href(), std::move(shown));
        }
        anchor.reset();
    }

    void attribute(std::string_view tag_local, std::string_view name, std::string_view raw,
                   bool relationship) {
        auto lname = text::ascii_lower(name);
        // Namespace declarations and schema locations hold identifiers that look like addresses
        // but are not downloads.
        if (lname == "xmlns" || lname.starts_with("xmlns:") || lname.ends_with("schemalocation")) return;
        // In a relationship element "Type" names the kind of relation by an address-like
        // identifier; the other attributes are still searched.
        if (relationship && name == "Type") return;
        auto value = unescape_entities(raw);
        auto local = local_name(name);
        if (!is_address_attribute(local)) return links_in_plain_text(value, links, false);
        auto v = text::trim_white_space(value);
        // A bare fragment points into the page itself.
        if (v.starts_with('#')) return;
        auto parsed = url::parse(v);
        if (!parsed && parsed.error() == url::ParseError::RelativeWithoutBase && base)
            parsed = url::parse(v, *base);
        if (!parsed || !http_like(parsed->scheme())) return links_in_plain_text(value, links, false);
        links.push(parsed->href(), "");
        // Replaces an anchor that was never closed, whose text is then lost.
        if (tag_local == "a" && local == "href") anchor = Anchor{parsed->href(), {}, false};
    }

    void tag(std::string_view t) {
        bool closing = t.starts_with("</");
        std::size_t i = 1;
        while (i < t.size() && t[i] == '/') ++i;
        std::size_t name_end = t.find_first_of(" \t\r\n\f/>", i);
        if (name_end == std::string_view::npos) name_end = t.size();
        auto name = t.substr(i, name_end - i);
        auto local = local_name(name);
        // Comes before the attributes are read, so addresses in the text ahead of a block element
        // are taken before those in its tag. An opening and a closing tag both end the run.
        if (!is_inline(local)) flush();
        if (closing) {
            if (local == "a") close_anchor();
            return;
        }
        if (name.starts_with('!') || name.starts_with('?')) return;
        // The base address is not a download, and links_in_markup has read it before the walk
        // began.
        if (html && local == "base") return;
        bool relationship = text::iequals(name, "relationship");
        auto rest = t.substr(name_end);
        re2::StringPiece input(rest.data(), rest.size());
        re2::StringPiece g[5];
        std::size_t pos = 0;
        while (pos < rest.size() && attribute_re().Match(input, pos, rest.size(), RE2::UNANCHORED, g, 5)) {
            // A group that took no part in the match has null data, while an empty quoted value
            // has non-null data of length zero. Testing the pointer therefore keeps `href=""` in
            // its own group.
            auto value = g[2].data() ? g[2] : g[3].data() ? g[3] : g[4];
            attribute(local, view(g[1]), view(value), relationship);
            pos = static_cast<std::size_t>(g[0].data() - rest.data()) + g[0].size();
            if (g[0].empty()) ++pos;
        }
    }
};

}  // namespace

// ---- the collector ----------------------------------------------------------------------------------

void Links::push(std::string_view address, std::string_view link_text) {
    auto trimmed = text::trim_white_space(address);
    if (trimmed.empty() || trimmed.size() > kMaxAddressBytes) return;
    auto parsed = url::parse(trimmed);
    if (!parsed || !http_like(parsed->scheme()) || parsed->hostname().empty()) return;
    // The normalised form is both the key and the stored value, so different spellings of one
    // address count once. Its length is checked again below because normalising can lengthen it,
    // for example by percent-encoding.
    const auto& href = parsed->href();
    if (href.size() > kMaxAddressBytes) return;
    // Repeats are handled before the limit, so a known address met when the list is full does not
    // mark it truncated. The first non-empty text wins.
    if (auto it = index_.find(href); it != index_.end()) {
        auto& stored = items_[it->second].second;
        if (!link_text.empty() && stored.empty()) stored = link_text;
        return;
    }
    // The list may fill up exactly without being truncated; the first new address after that sets
    // the flag, which the readers' loops test to stop early.
    if (items_.size() >= kMaxLinks) {
        truncated_ = true;
        return;
    }
    // The size before the append is the position the new item will get, so this has to run before
    // the line below.
    index_.emplace(href, items_.size());
    items_.emplace_back(href, std::string(link_text));
}

// `address` must be in the normalised form push stored. An unknown address, or one that has a text
// already, is left as it is.
void Links::give_text(const std::string& address, std::string link_text) {
    if (auto it = index_.find(address); it != index_.end() && items_[it->second].second.empty()) {
        items_[it->second].second = std::move(link_text);
    }
}

// ---- decoding ---------------------------------------------------------------------------------------

std::string decode_text(std::string_view bytes) {
    std::string storage;
    auto text = decode_text(bytes, storage);
    // The pointers tell where the view lies: in `storage`, which can then be moved out, or in the
    // caller's bytes, which have to be copied.
    return text.data() == storage.data() ? std::move(storage) : std::string(text);
}

// The returned view lives no longer than the bytes or the storage it points into, so the caller
// has to keep both.
std::string_view decode_text(std::string_view bytes, std::string& storage, bool known_utf8) {
    namespace enc = common::encoding;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        if (known_utf8 || utf8::valid(bytes.substr(3))) return bytes.substr(3);
        return storage = utf8::lossy(bytes.substr(3));
    }
    if (bytes.starts_with("\xFF\xFE")) return storage = enc::decode_without_bom(bytes.substr(2), "UTF-16LE");
    if (bytes.starts_with("\xFE\xFF")) return storage = enc::decode_without_bom(bytes.substr(2), "UTF-16BE");
    if (bytes.size() >= 8) {
        // The zero-byte test comes before the UTF-8 test because ASCII text stored as UTF-16 is
        // also valid UTF-8. Such text has its zeros at odd offsets when little-endian and at even
        // ones when big-endian.
        std::size_t n = std::min<std::size_t>(bytes.size(), 4096);
        std::size_t u = n / 2, even = 0, odd = 0;
        for (std::size_t i = 0; i < (n & ~std::size_t{1}); ++i) {
            if (bytes[i] == 0) ++(i % 2 == 0 ? even : odd);
        }
        // At most 5% zeros on one side and at least 70% on the other. For a full sample of 4096
        // bytes, or 2048 pairs, that means no more than 102 even zeros and at least 1434 odd ones.
        if (20 * even <= u && 10 * odd >= 7 * u) return storage = enc::decode_without_bom(bytes, "UTF-16LE");
        if (10 * even >= 7 * u && 20 * odd <= u) return storage = enc::decode_without_bom(bytes, "UTF-16BE");
    }
    if (known_utf8 || utf8::valid(bytes)) return bytes;
    return storage = enc::decode_without_bom(bytes, "windows-1252");
}

// ---- plain text ---------------------------------------------------------------------------------------

void links_in_plain_text(std::string_view s, Links& links, bool csv) {
    re2::StringPiece input(s.data(), s.size());
    re2::StringPiece m;
    std::size_t pos = 0;
    // The scheme is found first and the address matched from it, so that a scheme glued to a word is
    // passed over without matching the rest of its run again and again.
    while (pos < s.size() && !links.truncated()) {
        if (!scheme_re().Match(input, pos, s.size(), RE2::UNANCHORED, &m, 1)) break;
        auto start = static_cast<std::size_t>(m.data() - s.data());
        if (word_before(s, start) || !address_re().Match(input, start, s.size(), RE2::ANCHOR_START, &m, 1)) {
            pos = start + 1;
            continue;
        }
        take_match(view(m), links, csv);
        pos = start + m.size();
    }
}

// The extension decides first; for one that is not listed, the opening characters do.
void links_in_text(std::string_view extension, std::string_view t, Links& links) {
    static constexpr std::string_view html_exts[] = {"htm", "html", "xhtml", "shtml",
                                                     "php", "asp",  "aspx",  "jsp"};
    static constexpr std::string_view xml_exts[] = {"xml",  "rss",  "atom",  "svg",   "kml",
                                                    "gpx",  "opml", "xspf",  "fodt",  "fods",
                                                    "fodp", "xaml", "plist", "webloc"};
    auto in = [&](const auto& list) {
        for (auto e : list) {
            if (e == extension) return true;
        }
        return false;
    };
    if (extension == "url") {
        std::size_t pos = 0;
        while (pos <= t.size()) {
            auto nl = t.find('\n', pos);
            auto line = text::trim_white_space(t.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
            if (line.size() >= 4 && text::istarts_with(line, "URL=")) links.push(line.substr(4), "");
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        // Runs when no "URL=" line gave an acceptable address. The test looks at the collector, so
        // it assumes one that was empty at the start.
        if (links.empty()) links_in_plain_text(t, links, false);
    } else if (in(html_exts)) {
        links_in_markup(t, links, true);
    } else if (in(xml_exts)) {
        links_in_markup(t, links, false);
    } else if (extension == "csv") {
        links_in_plain_text(t, links, true);
    } else if (extension == "json") {
        // JSON may escape the slash and the ampersand, and "https:\/\/a.com" would not match the
        // address pattern. The replacements need a copy of the text.
        std::string s(t);
        replace_all(s, "\\/", "/");
        replace_all(s, "\\u0026", "&");
        links_in_plain_text(s, links, false);
    } else {
        auto head = trim_leading_white(t);
        std::size_t pos = 0;
        // Counts 1024 characters rather than bytes, so the cut never falls inside one.
        for (int n = 0; n < 1024 && pos < head.size(); ++n) utf8::next(head, pos);
        auto lower = text::ascii_lower(head.substr(0, pos));
        // Tested before "<?xml" so that a page with an XML prologue followed by `<html` is read as
        // HTML.
        if (lower.starts_with("<!doctype html") || lower.find("<html") != std::string::npos) {
            links_in_markup(t, links, true);
        } else if (lower.starts_with("<?xml")) {
            links_in_markup(t, links, false);
        } else {
            links_in_plain_text(t, links, false);
        }
    }
}

// ---- markup -----------------------------------------------------------------------------------------

void links_in_markup(std::string_view t, Links& links, bool html) {
    MarkupScan scan{links, html, std::nullopt, {}, std::nullopt};
    re2::StringPiece input(t.data(), t.size());
    if (html) {
        re2::StringPiece g[4];
        // The whole text is searched for the base before the walk, so it also applies to links
        // that stand ahead of the tag.
        if (base_re().Match(input, 0, t.size(), RE2::UNANCHORED, g, 4)) {
            auto value = g[1].data() ? g[1] : g[2].data() ? g[2] : g[3];
            auto decoded = unescape_entities(view(value));
            if (auto parsed = url::parse(text::trim_white_space(decoded))) scan.base = std::move(*parsed);
        }
    }
    std::size_t pos = 0;
    re2::StringPiece m;
    while (true) {
        // Returning without a flush loses nothing, as a truncated collector takes no new address.
        if (links.truncated()) return;
        if (pos >= t.size() || !token_re().Match(input, pos, t.size(), RE2::UNANCHORED, &m, 1)) break;
        auto start = static_cast<std::size_t>(m.data() - t.data());
        if (start > pos) scan.add_text(unescape_entities(t.substr(pos, start - pos)));
        auto token = view(m);
        // The length test rules out `<!-->`, where the opening and closing marks overlap and size
        // minus 7 would wrap around. A comment is searched apart from the surrounding run so that
        // the two never join.
        if (token.size() >= 7 && token.starts_with("<!--") && token.ends_with("-->")) {
            scan.flush();
            links_in_plain_text(unescape_entities(token.substr(4, token.size() - 7)), links, false);
        } else if (token.size() >= 12 && token.starts_with("<![CDATA[") && token.ends_with("]]>")) {
            // Character references have no meaning inside CDATA, so the content is added
            // undecoded. 12 is the length of an empty section, 9 opening and 3 closing characters.
            scan.add_text(token.substr(9, token.size() - 12));
        } else {
            scan.tag(token);
        }
        pos = start + token.size();
    }
    // Whatever follows the last token, including a tag that was never finished, counts as text.
    if (pos < t.size()) scan.add_text(unescape_entities(t.substr(pos)));
    scan.flush();
}

namespace {

// Takes the name between "&" and ";". Names are case-sensitive, and none is returned for anything
// unknown or out of range, which makes the caller keep the text as written.
std::optional<char32_t> entity_value(std::string_view name) {
    if (name == "lt") return U'<';
    if (name == "gt") return U'>';
    if (name == "amp") return U'&';
    if (name == "quot") return U'"';
    if (name == "apos") return U'\'';
    if (name == "nbsp") return U' ';
    if (!name.starts_with('#')) return std::nullopt;
    name.remove_prefix(1);
    int radix = 10;
    if (name.starts_with('x') || name.starts_with('X')) {
        radix = 16;
        name.remove_prefix(1);
    }
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : name) {
        int d = text::hex_value(static_cast<unsigned char>(c));
        // Rejects non-digits and, in decimal, the letters: "#x26" gives 2 * 16 + 6 = 38, the
        // ampersand, while "#1F" is refused.
        if (d < 0 || d >= radix) return std::nullopt;
        v = v * radix + d;
        // Stopping here keeps the 64-bit value from overflowing, however many digits follow.
        if (v > 0xFFFFFFFF) return std::nullopt;
    }
    // Surrogates and values past the end of Unicode are not characters.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(v);
}

}  // namespace

std::string unescape_entities(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    std::size_t pos = 0;
    while (true) {
        auto amp = t.find('&', pos);
        out.append(t.substr(pos, amp == std::string_view::npos ? amp : amp - pos));
        if (amp == std::string_view::npos) break;
        auto end = t.find_first_of("&; \t\r\n\f\v", amp + 1);
        // Accepts a name of 1 to 11 characters closed by ";". In "?a=1&b=2" no ";" follows, so the
        // ampersand stays, as it does in ordinary query strings.
        if (end != std::string_view::npos && t[end] == ';' && end - amp - 1 >= 1 && end - amp - 1 <= 11) {
            if (auto c = entity_value(t.substr(amp + 1, end - amp - 1))) {
                utf8::append(out, *c);
                pos = end + 1;
                continue;
            }
        }
        // Writes just the ampersand and resumes right behind it, so the rest is copied unchanged
        // and a later reference is still found.
        out += '&';
        pos = amp + 1;
    }
    return out;
}

}  // namespace jorv::core::linkfile
