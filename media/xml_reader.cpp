/*
 * A pull reader that cuts XML text into events, moving i_ past each piece it returns or skips.
 * next handles references and text runs itself and hands whatever starts with '<' to tag, which
 * gives an event, or nothing for markup to be passed over. It does no nesting or name matching and
 * leaves references in attribute values unresolved; the tree builder deals with those. Within tag
 * and skip_declaration i_ moves only on success, so after an error it still marks the start of the
 * bad markup.
 */
#include "media/xml_reader.hpp"

namespace jorv::media::xml {
namespace {

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::expected<Event, std::string> Reader::next() {
    Event e;
    // Comments, processing instructions and declarations are read past here.
    while (i_ < s_.size() && s_[i_] == '<') {
        auto t = tag();
        if (!t) return std::unexpected(t.error());
        if (*t) return std::move(**t);
    }
    // An untouched Event means the end of input; parse relies on that to leave its loop.
    if (i_ >= s_.size()) return e;
    if (s_[i_] == '&') {
        std::size_t j = i_ + 1;
        while (j < s_.size() && s_[j] != ';' && !space(s_[j]) && s_[j] != '<' && s_[j] != '&') ++j;
        // Stricter than in attribute values: "a & b" and "&;" in text are errors, not literal
        // characters.
        if (j >= s_.size() || s_[j] != ';' || j == i_ + 1)
            return std::unexpected("'&' does not start a reference");
        e.kind = Event::Kind::Reference;
        e.name = s_.substr(i_ + 1, j - i_ - 1);
        i_ = j + 1;
        return e;
    }
    // The current character is neither '<' nor '&', so the run has at least one character and the
    // reader always advances. "a&amp;b" arrives as text, reference, text.
    auto end = s_.find_first_of("<&", i_);
    if (end == std::string_view::npos) end = s_.size();
    e.kind = Event::Kind::Text;
    e.text = s_.substr(i_, end - i_);
    i_ = end;
    return e;
}

std::expected<void, std::string> Reader::skip_declaration() {
    // "<!DOCTYPE …>", possibly with an internal subset in brackets; read past, never interpreted.
    int brackets = 0;
    char quote = 0;
    // In "<!DOCTYPE a [<!ELEMENT b ANY>]>" the first '>' is inside the brackets and is passed
    // over; the second ends the declaration. Brackets and '>' inside quotes do not count.
    for (std::size_t j = i_ + 2; j < s_.size(); ++j) {
        char c = s_[j];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            --brackets;
        } else if (c == '>' && brackets <= 0) {
            i_ = j + 1;
            return {};
        }
    }
    return std::unexpected("unclosed declaration");
}

// Expects i_ at a '<'. Comments and CDATA sections also begin with "<!", so they have to be tested
// before declarations.
std::expected<std::optional<Event>, std::string> Reader::tag() {
    Event e;
    auto rest = s_.substr(i_);
    if (rest.starts_with("<!--")) {
        // The search starts after the four opening characters, so "<!-->" does not close itself.
        auto end = s_.find("-->", i_ + 4);
        if (end == std::string_view::npos) return std::unexpected("unclosed comment");
        i_ = end + 3;
        return std::nullopt;
    }
    if (rest.starts_with("<![CDATA[")) {
        auto end = s_.find("]]>", i_ + 9);
        if (end == std::string_view::npos) return std::unexpected("unclosed CDATA section");
        e.kind = Event::Kind::CData;
        e.text = s_.substr(i_ + 9, end - i_ - 9);
        i_ = end + 3;
        return e;
    }
    if (rest.starts_with("<!")) {
        if (auto r = skip_declaration(); !r) return std::unexpected(r.error());
        return std::nullopt;
    }
    if (rest.starts_with("<?")) {
        auto end = s_.find("?>", i_ + 2);
        if (end == std::string_view::npos) return std::unexpected("unclosed processing instruction");
        i_ = end + 2;
        return std::nullopt;
    }
    if (rest.starts_with("</")) {
        auto end = s_.find('>', i_ + 2);
        if (end == std::string_view::npos) return std::unexpected("unclosed end tag");
        auto name = s_.substr(i_ + 2, end - i_ - 2);
        while (!name.empty() && space(name.front())) name.remove_prefix(1);
        while (!name.empty() && space(name.back())) name.remove_suffix(1);
        e.kind = Event::Kind::End;
        e.name = name;
        i_ = end + 1;
        return e;
    }
    std::size_t j = i_ + 1;
    while (j < s_.size() && !space(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
    // A '<' followed by a space or '>' ends up here, so a literal '<' in text is an error.
    if (j == i_ + 1) return std::unexpected("a tag without a name");
    e.name = s_.substr(i_ + 1, j - i_ - 1);
    for (;;) {
        while (j < s_.size() && space(s_[j])) ++j;
        if (j >= s_.size()) return std::unexpected("unclosed tag <" + std::string(e.name) + ">");
        if (s_[j] == '>') {
            e.kind = Event::Kind::Start;
            i_ = j + 1;
            return e;
        }
        // A slash ends the tag only together with '>'; elsewhere it is read as part of an
        // attribute name.
        if (s_[j] == '/' && j + 1 < s_.size() && s_[j + 1] == '>') {
            e.kind = Event::Kind::Empty;
            i_ = j + 2;
            return e;
        }
        std::size_t b = j;
        while (j < s_.size() && !space(s_[j]) && s_[j] != '=' && s_[j] != '>' &&
               !(s_[j] == '/' && j + 1 < s_.size() && s_[j + 1] == '>'))
            ++j;
        auto name = s_.substr(b, j - b);
        while (j < s_.size() && space(s_[j])) ++j;
        if (j < s_.size() && s_[j] == '=') {
            ++j;
            while (j < s_.size() && space(s_[j])) ++j;
            if (j < s_.size() && (s_[j] == '"' || s_[j] == '\'')) {
                // Only the opening quote character closes the value, so it may contain the other
                // kind of quote as well as '>' and '/'.
                auto close = s_.find(s_[j], j + 1);
                if (close == std::string_view::npos) return std::unexpected("unclosed attribute value");
                // A quoted value with no name before its equals sign is read past and dropped.
                if (!name.empty()) e.attributes.push_back({name, s_.substr(j + 1, close - j - 1)});
                j = close + 1;
            } else {
                // An unquoted value is malformed: skipped with the attribute, the next one is read.
                while (j < s_.size() && !space(s_[j]) && s_[j] != '>') ++j;
            }
        } else if (!name.empty()) {
            // A name without an equals sign is kept with an empty value, so a lookup can still
            // tell it from an absent attribute.
            e.attributes.push_back({name, {}});
        } else {
            ++j;  // a stray character where a name should be
        }
    }
}

}  // namespace jorv::media::xml
