#pragma once
// The shell's own texts (menus, tray tooltip, notifications, toasts) in the interface language. The English
// text is the key; nine tables travel inside the program, parsed the first time their language is used.
#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jorv::app::i18n {

// The table languages, in table order; "en" has no table.
inline constexpr std::array<std::string_view, 9> kTableCodes{"hi", "ne", "es", "fr", "de",
                                                             "pt", "ru", "zh", "ja"};

// "pt-BR", " DE_at " -> "pt", "de": trimmed, cut at the first "_" or "-", ASCII lower case.
std::string normalize(std::string_view tag);
// The supported code a tag stands for ("en" or a table code), or none.
std::optional<std::string> supported(std::string_view tag);
// Puts the tag's table language in force, anything else English; returns the code in force.
std::string set_language(std::string_view tag);
std::string current();

// The `language` setting: a supported code wins; otherwise the first of the preferred languages that
// gives one; otherwise "en".
std::string resolve_language(std::string_view setting, const std::vector<std::string>& preferred);
std::string resolve_language(std::string_view setting);
// The user's preferred languages from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in that order.
std::vector<std::string> system_languages();
// What the web views are told the user prefers, as BCP 47 tags ("ja_JP.UTF-8" -> "ja-JP"; "C" left out):
// the one that gives the shell's own choice for "system" first, so that a page choosing "system" from them
// lands where the menus are even when it sees only the first, then the others in their order.
std::vector<std::string> web_languages(const std::vector<std::string>& preferred);

// The translation in the language in force, or the text itself when there is none.
std::string tr(std::string_view text);

// Marks an English text kept in a table and passed through `tr` where it is shown, so that the key list
// (frontend/scripts/i18n-keys.mjs) finds it. Needs no linking: code without the tables may mark texts too.
consteval std::string_view mark_text(std::string_view text) {
    return text;
}

using Pairs = std::initializer_list<std::pair<std::string_view, std::string_view>>;
// Fills "{name}" placeholders pair by pair, each pair in one left-to-right pass: a value is never scanned
// again for the pair that put it there (so "{name}" as a value does not loop), while later pairs do see it.
std::string fill(std::string_view text, Pairs pairs);

// Test builds only: tables read from `dir/<code>.json` instead of the embedded ones, for languages whose
// table has not been used yet.
void use_table_folder(const std::filesystem::path& dir);

}  // namespace jorv::app::i18n
