/*
 * Builds an Element tree from the events of Reader. parse pulls one event at a time and keeps the
 * open elements on Builder's stack; text goes to the innermost one, and an element moves into its
 * parent only when it closes. The first top-level element to close becomes the root and later ones
 * are dropped. Reader errors and excessive depth end the parse without a partial tree, while
 * unclosed elements are closed at the end of input.
 */
#include "media/xml.hpp"

#include "common/fmt.hpp"
#include "common/utf8.hpp"
#include "media/xml_reader.hpp"

namespace jorv::media::xml {
namespace {

std::string_view local(std::string_view name) {
    auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The character a reference stands for: the five predefined names and numeric references.
std::optional<std::string> resolve(std::string_view ref) {
    if (ref == "lt") return "<";
    if (ref == "gt") return ">";
    if (ref == "amp") return "&";
    if (ref == "apos") return "'";
    if (ref == "quot") return "\"";
    if (!ref.starts_with('#') || ref.size() < 2) return std::nullopt;
    bool hex = ref[1] == 'x';
    auto digits = ref.substr(hex ? 2 : 1);
    // Eight digits at most keep v within 32 bits even in hexadecimal, so the sum below cannot
    // wrap. "#x41" gives 4 * 16 + 1 = 65, the letter A.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    char32_t v = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0) return std::nullopt;
        v = v * (hex ? 16 : 10) + static_cast<char32_t>(d);
    }
    // Zero, surrogates and values past the end of Unicode are not characters XML allows, and
    // surrogates have no valid UTF-8 form.
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    std::string out;
    common::utf8::append(out, v);
    return out;
}

// An attribute value unescaped, with tab, line feed and carriage return as spaces; none when a
// reference in it does not resolve.
std::optional<std::string> attribute_value(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '&') {
            auto semi = raw.find(';', i + 1);
            if (semi == std::string_view::npos) return std::nullopt;
            auto r = resolve(raw.substr(i + 1, semi - i - 1));
            if (!r) return std::nullopt;
            out += *r;
            // Moves to the semicolon, and the loop steps past it. The replacement is not scanned
            // again, so "&amp;lt;" becomes "&lt;", and a line feed written as "&#10;" is not
            // turned into a space.
            i = semi;
        } else {
            out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
        }
    }
    return out;
}

Element element_of(const Event& e) {
    Element el;
    el.name = local(e.name);
    el.attrs.reserve(e.attributes.size());
    for (const auto& a : e.attributes) {
        auto value = attribute_value(a.value);
        // If one reference fails, the whole raw value is kept. An address with a bare ampersand,
        // such as "?a=1&b=2", therefore survives intact.
        el.attrs.emplace_back(std::string(local(a.name)), value ? std::move(*value) : std::string(a.value));
    }
    return el;
}

// Text with CR LF and lone CR as LF.
void append_text(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // "a\r\nb\rc" becomes "a\nb\nc". The reader breaks text only at markup or a reference,
            // so a CR LF pair is not split between two calls.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
}

class Builder {
  public:
    // Needs a non-empty stack. The element is popped before it is placed, as place would otherwise
    // add it to its own children.
    void close_innermost() {
        Element done = std::move(stack_.back());
        stack_.pop_back();
        place(std::move(done));
    }
    void place(Element el) {
        if (!stack_.empty()) {
            stack_.back().children.push_back(std::move(el));
        } else if (!root_) {
            root_ = std::move(el);
        }
    }
    std::vector<Element> stack_;
    std::optional<Element> root_;
};

}  // namespace

// The first match wins. The key is compared with local names, so "xlink:href" is found as "href";
// the returned view points into this element.
std::optional<std::string_view> Element::attr(std::string_view key) const {
    for (const auto& [k, v] : attrs)
        if (k == key) return v;
    return std::nullopt;
}

// Looks at direct children only and returns the first match. The pointer is valid only while the
// children vector is left unchanged.
const Element* Element::child(std::string_view key) const {
    for (const auto& c : children)
        if (c.name == key) return &c;
    return nullptr;
}

std::expected<Element, std::string> parse(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    Reader reader(text);
    Builder b;
    for (;;) {
        auto e = reader.next();
        if (!e) return std::unexpected(fmt::format("XML error at {}: {}", reader.offset(), e.error()));
        switch (e->kind) {
            case Event::Kind::Start:
                // Checked before the push, so 64 elements may be open and the next start tag
                // fails. The limit also bounds the recursion when the nested elements are
                // destroyed.
                if (b.stack_.size() >= kMaxDepth)
                    return std::unexpected(fmt::format("XML nested too deeply at {} (more than {} levels)",
                                                       reader.offset(), kMaxDepth));
                b.stack_.push_back(element_of(*e));
                break;
            case Event::Kind::End:
                if (b.stack_.empty())
                    return std::unexpected(fmt::format("XML error at {}: end tag </{}> with no open element",
                                                       reader.offset(), e->name));
                // The end tag's name is not compared: in "<a><b></a>" it closes b, and a is closed
                // at the end of input.
                b.close_innermost();
                break;
            case Event::Kind::Empty:
                b.place(element_of(*e));
                break;
            case Event::Kind::Text:
                if (!b.stack_.empty()) append_text(b.stack_.back().text, e->text);
                break;
            case Event::Kind::CData:
                if (!b.stack_.empty()) b.stack_.back().text += e->text;
                break;
            case Event::Kind::Reference:
                if (!b.stack_.empty()) {
                    auto r = resolve(e->name);
                    // An unknown name is put back as written, so "&nbsp;" stays in the text.
                    b.stack_.back().text += r ? *r : "&" + std::string(e->name) + ";";
                }
                break;
            case Event::Kind::Eof:
                while (!b.stack_.empty()) b.close_innermost();
                if (!b.root_) return std::unexpected("empty XML document");
                return std::move(*b.root_);
        }
    }
}

}  // namespace jorv::media::xml
