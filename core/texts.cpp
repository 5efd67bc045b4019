/*
 * Builds texts as a key with two maps of values, and renders them. An error is split into a known
 * sentence, kept in texts so that it is translated, and its detail, kept in args as it is; an
 * error with no known sentence becomes an arg whole. The put functions merge these pieces into the
 * outer text's own maps, where one name holds one value per map and a later one replaces it.
 * Placeholders are filled only when english or in runs.
 */
#include "core/texts.hpp"

namespace jorv::core {

namespace {

// A key with its values in place; a value that is a key itself is filled in its turn, once.

std::string fill(std::string_view key, const std::map<std::string, std::string>& args,
                 const std::map<std::string, std::string>& texts, bool nested, const Text::Words& words) {
    std::string said = words ? words(key) : std::string(key);
    // Placeholders are searched for in the translation, which may order them differently; said
    // must outlive the loop, since key and rest view it.
    key = said;
    std::string out;
    out.reserve(key.size());
    std::string_view rest = key;
    while (!rest.empty()) {
        auto open = rest.find('{');
        auto close = open == std::string_view::npos ? open : rest.find('}', open);
        if (close == std::string_view::npos) {
            out.append(rest);
            break;
        }
        out.append(rest.substr(0, open));
        std::string name(rest.substr(open + 1, close - open - 1));
        // An arg wins over a text of the same name. Its value goes straight to out and is not
        // scanned again, so braces in a server's words stay as they are.
        if (auto a = args.find(name); a != args.end())
            out.append(a->second);
        else if (auto t = texts.find(name); t != texts.end())
            out.append(nested ? fill(t->second, args, texts, false, words)
                              : (words ? words(t->second) : t->second));
        else
            out.append(rest.substr(open, close - open + 1));
        rest.remove_prefix(close + 1);
    }
    return out;
}

// The known sentence an error starts with, followed by nothing or by ": " and its detail.
std::optional<std::string_view> known_sentence(std::string_view error) {
    for (auto key : texts::kKeys) {
        // An error arrives with its values already in place, so a key with a placeholder cannot
        // match it.
        if (key.find('{') != std::string_view::npos || !error.starts_with(key)) continue;
        auto tail = error.substr(key.size());
        // The tail check keeps "Complete" from matching "Completed". The returned view is of the
        // static table, not of error.
        if (tail.empty() || tail.starts_with(": ")) return key;
    }
    return std::nullopt;
}

}  // namespace

std::string Text::english() const {
    return fill(key, args, texts, true, nullptr);
}

std::string Text::in(const Words& words) const {
    return fill(key, args, texts, true, words);
}

Text say(texts::Key key, TextArgs args) {
    Text text{std::string(key.text), {}, {}};
    for (const auto& [name, value] : args) {
        if (name == "error")
            put_error(text, name, value);
        else
            text.args[name] = value;
    }
    return text;
}

void put_reason(Text& into, const std::string& name, std::string_view error) {
    if (auto key = known_sentence(error))
        into.texts[name] = std::string(*key);
    else
        into.args[name] = std::string(error);
}

void put_failure_reason(Text& into, const std::string& name, const Failure& failure) {
    if (!failure.has_kind()) return put_reason(into, name, failure.text);
    into.texts[name] = std::string(failure_kind_name(failure.kind).key);
    for (const auto& [k, v] : failure.values) {
        if (k != "detail") into.args[k] = v;
    }
}

void put_failure(Text& into, const std::string& name, const Failure& failure) {
    if (!failure.has_kind()) return put_error(into, name, failure.text);
    // A failure with a kind always gets a text here, so said needs no check.
    auto said = failure_text(failure);
    into.texts[name] = said->key;
    for (auto& [k, v] : said->args) into.args[k] = v;
    for (auto& [k, v] : said->texts) into.texts[k] = v;
}

Text say_failure(texts::Key key, const Failure& failure, TextArgs args) {
    auto text = say(key, args);
    put_failure(text, "error", failure);
    return text;
}

void put_error(Text& into, const std::string& name, std::string_view error) {
    auto said = error_text(error);
    if (!said) {
        into.args[name] = std::string(error);
        return;
    }
    into.texts[name] = said->key;
    for (auto& [k, v] : said->args) into.args[k] = v;
    for (auto& [k, v] : said->texts) into.texts[k] = v;
}

std::optional<Text> error_text(std::string_view error) {
    auto key = known_sentence(error);
    if (!key) return std::nullopt;
    if (key->size() == error.size()) return Text{std::string(*key), {}, {}};
    // The 2 skips ": ", so "The disk is full: quota" gives the reason "The disk is full" and the
    // detail "quota".
    return Text{"{reason}: {detail}",
                {{"detail", std::string(error.substr(key->size() + 2))}},
                {{"reason", std::string(*key)}}};
}

std::optional<Text> failure_text(const Failure& failure) {
    if (!failure.has_kind()) return error_text(failure.text);
    Text text{std::string(failure_kind_name(failure.kind).key), failure.values, {}};
    auto detail = text.args.find("detail");
    if (detail == text.args.end()) return text;
    // An empty detail would leave the sentence ending in ": ".
    if (detail->second.empty()) {
        text.args.erase(detail);
        return text;
    }
    // The sentence has to move out of key before key is overwritten.
    text.texts["reason"] = std::move(text.key);
    text.key = "{reason}: {detail}";
    return text;
}

}  // namespace jorv::core
