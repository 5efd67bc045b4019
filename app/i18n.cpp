/*
 * Translates the shell's texts by looking up the English text in the table of the language in
 * force, and decides which language that is from a setting and the environment. A lookup takes a
 * copy of the current code, finds that language's slot, parses the table on first use and falls
 * back to the English text whenever something is missing. The current code and the test folder
 * each have their own mutex. The parsed maps have none, since they are filled under a once flag
 * and only read afterwards.
 */
#include "app/i18n.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/log.hpp"

namespace jorv::app::i18n {

// The embedded tables, generated from the locale files at build time (same order as kTableCodes).
extern const std::array<std::string_view, 9> kEmbeddedTables;

namespace {

// One per table language. The map may be read without a lock only after call_once on the flag
// beside it has returned.
struct Slot {
    std::once_flag once;
    std::unordered_map<std::string, std::string> map;
};

std::array<Slot, kTableCodes.size()> slots;
std::shared_mutex current_mutex;
std::string current_code = "en";
std::mutex folder_mutex;
std::filesystem::path table_folder;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// None for "en" as well as for unknown codes, so callers that accept English must test for it
// separately.
std::optional<std::size_t> table_index(std::string_view code) {
    for (std::size_t i = 0; i < kTableCodes.size(); ++i)
        if (kTableCodes[i] == code) return i;
    return std::nullopt;
}

// The folder is copied under the lock and the file read outside it, so slow disk access does not
// hold up other users of the mutex. A file that cannot be opened falls back to the embedded table.
std::string table_text(std::size_t index) {
    std::filesystem::path dir;
    {
        std::lock_guard lock(folder_mutex);
        dir = table_folder;
    }
    if (!dir.empty()) {
        std::ifstream in(dir / (std::string(kTableCodes[index]) + ".json"), std::ios::binary);
        if (in) {
            std::ostringstream s;
            s << in.rdbuf();
            return s.str();
        }
    }
    return std::string(kEmbeddedTables[index]);
}

// Fills the map completely or leaves it empty, never half filled. Exceptions stop here on purpose:
// one escaping through call_once would leave the flag unset, and each later lookup would parse the
// bad table again. With an empty map the language simply shows English.
void parse_table(std::size_t index, std::unordered_map<std::string, std::string>& out) {
    try {
        auto doc = nlohmann::json::parse(table_text(index));
        if (!doc.is_object()) throw std::runtime_error("not an object");
        std::unordered_map<std::string, std::string> map;
        for (auto& [key, value] : doc.items()) {
            if (!value.is_string()) throw std::runtime_error("the value of \"" + key + "\" is not a string");
            map.emplace(key, value.get<std::string>());
        }
        out = std::move(map);
    } catch (const std::exception& e) {
        common::log::get("i18n").warn("locale {}: invalid catalog: {}", kTableCodes[index], e.what());
        out.clear();
    }
}

}  // namespace

std::string normalize(std::string_view tag) {
    while (!tag.empty() && is_space(tag.front())) tag.remove_prefix(1);
    while (!tag.empty() && is_space(tag.back())) tag.remove_suffix(1);
    tag = tag.substr(0, tag.find_first_of("_-"));
    std::string out(tag);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string> supported(std::string_view tag) {
    std::string code = normalize(tag);
    if (code == "en" || table_index(code)) return code;
    return std::nullopt;
}

std::string set_language(std::string_view tag) {
    std::string code = normalize(tag);
    if (!table_index(code)) code = "en";
    std::unique_lock lock(current_mutex);
    current_code = code;
    return code;
}

std::string current() {
    std::shared_lock lock(current_mutex);
    return current_code;
}

// A setting such as "system" matches no code, so the preferred list decides. With "ko_KR", "fr_FR"
// and "de", the first has no table and the result is "fr".
std::string resolve_language(std::string_view setting, const std::vector<std::string>& preferred) {
    if (auto code = supported(setting)) return *code;
    for (const auto& tag : preferred)
        if (auto code = supported(tag)) return *code;
    return "en";
}

std::string resolve_language(std::string_view setting) {
    return resolve_language(setting, system_languages());
}

std::vector<std::string> system_languages() {
    std::vector<std::string> out;
    auto env = [](const char* name) -> std::string_view {
        const char* v = std::getenv(name);
        return v ? std::string_view(v) : std::string_view();
    };
    // LANGUAGE is a colon-separated list and empty items are skipped: "de::fr" gives "de" and
    // "fr".
    for (std::string_view list = env("LANGUAGE"); !list.empty();) {
        auto colon = list.find(':');
        if (auto item = list.substr(0, colon); !item.empty()) out.emplace_back(item);
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (auto value = env(name); !value.empty()) {
            out.emplace_back(value);
            break;  // the first set one is the locale in force for messages
        }
    return out;
}

// For "ko_KR.UTF-8", "fr_FR.UTF-8" and "de", the choice is "fr", so "fr-FR" goes first, then
// "ko-KR", then "de". The second visit to "fr-FR" is dropped as a duplicate.
std::vector<std::string> web_languages(const std::vector<std::string>& preferred) {
    auto web_tag = [](std::string_view locale) {
        locale = locale.substr(0, locale.find_first_of(".@"));
        while (!locale.empty() && is_space(locale.front())) locale.remove_prefix(1);
        while (!locale.empty() && is_space(locale.back())) locale.remove_suffix(1);
        std::string tag(locale);
        for (char& c : tag)
            if (c == '_') c = '-';
        return tag == "C" || tag == "POSIX" ? std::string() : tag;
    };
    auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    std::vector<std::string> out;
    auto add = [&](std::string tag) {
        if (tag.empty()) return;
        // Tags are compared without regard to ASCII case, and the spelling added first is kept.
        for (const auto& t : out)
            if (lower(t) == lower(tag)) return;
        out.push_back(std::move(tag));
    };
    std::string chosen = resolve_language("system", preferred);
    auto first = std::find_if(preferred.begin(), preferred.end(),
                              [&](const std::string& tag) { return supported(tag) == chosen; });
    // When no preferred language is supported, the choice is "en" and is added itself, so the list
    // still starts with the language the menus use.
    add(first == preferred.end() ? chosen : web_tag(*first));
    for (const auto& tag : preferred) add(web_tag(tag));
    return out;
}

std::string tr(std::string_view text) {
    auto index = table_index(current());
    if (!index) return std::string(text);
    Slot& slot = slots[*index];
    // Threads that arrive during the first parse wait here until it is finished, so none of them
    // sees a partly built map.
    std::call_once(slot.once, [&] { parse_table(*index, slot.map); });
    // An empty translation counts as missing, so an unfinished table entry shows English and not a
    // blank label.
    if (auto it = slot.map.find(std::string(text)); it != slot.map.end() && !it->second.empty())
        return it->second;
    return std::string(text);
}

// Pair order matters: "{a} {b}" with a = "{b}" and then b = "x" becomes "{b} {b}" and then "x x".
// Placeholders without a pair stay in the text.
std::string fill(std::string_view text, Pairs pairs) {
    std::string out(text);
    for (const auto& [name, value] : pairs) {
        std::string needle = "{" + std::string(name) + "}";
        std::string next;
        std::size_t from = 0;
        // The search runs over the old string while the result grows in another, so a value just
        // inserted is not searched in this pass.
        for (std::size_t at; (at = out.find(needle, from)) != std::string::npos; from = at + needle.size()) {
            next.append(out, from, at - from);
            next.append(value);
        }
        next.append(out, from, std::string::npos);
        out = std::move(next);
    }
    return out;
}

// A table that has already been parsed stays as it is, so this must run before the first lookup in
// a language.
void use_table_folder(const std::filesystem::path& dir) {
    std::lock_guard lock(folder_mutex);
    table_folder = dir;
}

}  // namespace jorv::app::i18n
