/*
 * Reads the update feed, puts version texts in order, and turns releases, progress and errors into
 * what the user sees. parse_feed accepts a document only when its version passes parse_version, so
 * the version of a Release it returns can be compared later. compare_versions parses both sides in
 * the same way, compares the three numbers first and then the pre-release pieces one by one. The
 * functions share no state, and bad input comes back as an empty optional or an error text.
 */
#include "app/updater/release.hpp"

#include <cctype>
#include <charconv>
#include <vector>

namespace jorv::app::updater {
namespace {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    // The views point into the text given to parse_version, so a Version must not outlive that
    // text.
    std::vector<std::string_view> pre;
};

std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    // For an unsigned value from_chars takes no sign or leading blank and stops at the first
    // character that is no digit. "1x" therefore fails the end check, and a value above 64 bits
    // fails through ec.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        auto at = s.find(sep);
        // There is at least one piece: an empty text gives one empty piece, and "a..b" gives "a",
        // "" and "b". parse_version needs this to notice empty parts.
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::optional<Version> parse_version(std::string_view s) {
    // The build part is cut first, so that a dash inside it, as in "1.0+x-y", does not start a
    // pre-release.
    s = s.substr(0, s.find('+'));
    Version v;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        v.pre = split(s.substr(dash + 1), '.');
        // "1.0-" and "1.0-rc..1" are refused here, as each yields an empty piece.
        for (auto p : v.pre)
            if (p.empty()) return std::nullopt;
        s = s.substr(0, dash);
    }
    auto parts = split(s, '.');
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    auto major = number(parts[0]), minor = number(parts[1]);
    auto patch = parts.size() == 3 ? number(parts[2]) : std::optional<std::uint64_t>(0);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Numbers below words, numbers by value, words by text.
std::strong_ordering compare_piece(std::string_view a, std::string_view b) {
    auto na = number(a), nb = number(b);
    if (na && nb) return *na <=> *nb;
    if (na) return std::strong_ordering::less;
    if (nb) return std::strong_ordering::greater;
    // Words go by characters, so "rc10" ranks below "rc9", while the bare pieces 10 and 9 are
    // compared as numbers above.
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_version(a), vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    if (auto c = std::tie(va->major, va->minor, va->patch) <=> std::tie(vb->major, vb->minor, vb->patch);
        c != 0)
        return c;
    // The numbers are equal here, and true ranks above false: "2.1.0" against "2.1.0-rc.1" is true
    // <=> false, thus greater.
    if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() <=> vb->pre.empty();
    for (size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
        if (auto c = compare_piece(va->pre[i], vb->pre[i]); c != 0) return c;
    // With all shared pieces equal the longer list wins: "rc" against "rc.1" is 1 <=> 2, thus
    // less.
    return va->pre.size() <=> vb->pre.size();
}

std::expected<Release, std::string> parse_feed(std::string_view text) {
    // The last argument turns exceptions off; broken JSON then gives a discarded value, which is
    // tested below.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    auto malformed = [] { return std::unexpected(std::string("the update feed cannot be read")); };
    if (doc.is_discarded() || !doc.is_object()) return malformed();
    auto text_of = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    Release r;
    auto version = text_of(doc, "version");
    if (!version || !parse_version(*version)) return malformed();
    r.version = *version;
    r.notes = text_of(doc, "notes").value_or("");
    r.changelog = text_of(doc, "changelog");
    r.date = text_of(doc, "pub_date");
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return malformed();
    auto entry = platforms->find(kPlatform);
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected(std::string("the update feed offers nothing for this system"));
    auto url = text_of(*entry, "url");
    auto signature = text_of(*entry, "signature");
    if (!url || !signature) return malformed();
    r.url = *url;
    r.signature = *signature;
    return r;
}

std::string display_version(std::string_view version) {
    auto parts = split(version, '.');
    // "2.1.0-rc" also has three parts, but its last is "0-rc", so it stays whole.
    if (parts.size() == 3 && parts[2] == "0") return std::string(parts[0]) + "." + std::string(parts[1]);
    return std::string(version);
}

nlohmann::ordered_json update_info(std::string_view current, const Release& release) {
    nlohmann::ordered_json j;
    j["current"] = current;
    j["version"] = release.version;
    j["notes"] = release.notes;
    // An absent text becomes null, so the key is present either way.
    j["changelog"] = release.changelog ? nlohmann::ordered_json(*release.changelog) : nullptr;
    j["date"] = release.date ? nlohmann::ordered_json(*release.date) : nullptr;
    return j;
}

nlohmann::ordered_json update_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                       bool installing) {
    nlohmann::ordered_json j;
    j["downloaded"] = downloaded;
    j["total"] = total ? nlohmann::ordered_json(*total) : nullptr;
    j["installing"] = installing;
    return j;
}

std::string user_error(std::string_view text) {
    std::string out;
    while (true) {
        auto open = text.find("(http");
        auto close = open == std::string_view::npos ? open : text.find(')', open);
        if (close == std::string_view::npos) {
            out.append(text);
            return out;
        }
        auto before = text.substr(0, open);
        while (!before.empty() && std::isspace(static_cast<unsigned char>(before.back())))
            before.remove_suffix(1);
        // The blanks must be gone before this test. "failed for url (http…): timeout" gives
        // "failed for url", loses these 8 characters and ends as "failed: timeout".
        if (before.ends_with(" for url")) before.remove_suffix(8);
        out.append(before);
        text.remove_prefix(close + 1);
    }
}

}  // namespace jorv::app::updater
