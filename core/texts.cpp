#include "core/texts.hpp"

namespace jorv::core {

std::string Text::english() const {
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
        if (auto a = args.find(name); a != args.end())
            out.append(a->second);
        else if (auto t = texts.find(name); t != texts.end())
            out.append(t->second);
        else
            out.append(rest.substr(open, close - open + 1));
        rest.remove_prefix(close + 1);
    }
    return out;
}

namespace {

// The known sentence an error starts with, followed by nothing or by ": " and its detail.
std::optional<std::string_view> known_sentence(std::string_view error) {
    for (auto key : texts::kKeys) {
        if (key.find('{') != std::string_view::npos || !error.starts_with(key)) continue;
        auto tail = error.substr(key.size());
        if (tail.empty() || tail.starts_with(": ")) return key;
    }
    return std::nullopt;
}

}  // namespace

void put_reason(Text& into, const std::string& name, std::string_view error) {
    if (auto key = known_sentence(error))
        into.texts[name] = std::string(*key);
    else
        into.args[name] = std::string(error);
}

std::optional<Text> error_text(std::string_view error) {
    auto key = known_sentence(error);
    if (!key) return std::nullopt;
    if (key->size() == error.size()) return Text{std::string(*key), {}, {}};
    return Text{"{reason}: {detail}",
                {{"detail", std::string(error.substr(key->size() + 2))}},
                {{"reason", std::string(*key)}}};
}

}  // namespace jorv::core
