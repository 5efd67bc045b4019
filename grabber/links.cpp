#include "grabber/links.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text.hpp"

namespace jorv::grabber::links {

namespace text = common::text;

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string_view name_at(std::string_view s, std::size_t& pos) {
    auto begin = pos;
    while (pos < s.size() && is_name_char(s[pos])) ++pos;
    return s.substr(begin, pos - begin);
}

struct Row {
    Selector selector;
    const char* attribute;
};

Selector must_parse(std::string_view text) {
    auto s = Selector::parse(text);
    if (!s) throw std::logic_error("grabber selector \"" + std::string(text) + "\": " + s.error());
    return *s;
}

// Parsed once, on first use, for the life of the program.
struct Table {
    std::vector<Row> rows;
    Selector base = must_parse("base[href]");
    Selector srcset = must_parse("img[srcset], source[srcset]");

    Table() {
        constexpr std::array<std::pair<std::string_view, const char*>, 11> kRows{{
            {"a[href]", "href"},
            {"area[href]", "href"},
            {"img[src]", "src"},
            {"source[src]", "src"},
            {"video[src]", "src"},
            {"audio[src]", "src"},
            {"iframe[src]", "src"},
            {"frame[src]", "src"},
            {"link[href]", "href"},
            {"embed[src]", "src"},
            {"object[data]", "data"},
        }};
        for (const auto& [selector, attribute] : kRows) rows.push_back({must_parse(selector), attribute});
    }
};

const Table& table() {
    static const Table t;
    return t;
}

bool matches(const Selector& selector, const GumboElement& element) {
    for (const auto& part : selector.parts()) {
        if (element.tag == static_cast<GumboTag>(part.tag) &&
            gumbo_get_attribute(&element.attributes, part.attribute.c_str()) != nullptr)
            return true;
    }
    return false;
}

// Every element of the document in document order.
std::vector<const GumboElement*> elements_of(const GumboNode* root) {
    std::vector<const GumboElement*> out;
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
        const auto* node = stack.back();
        stack.pop_back();
        const GumboVector* children = nullptr;
        if (node->type == GUMBO_NODE_DOCUMENT) {
            children = &node->v.document.children;
        } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            out.push_back(&node->v.element);
            children = &node->v.element.children;
        } else {
            continue;
        }
        for (auto i = children->length; i > 0; --i)
            stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
    return out;
}

const char* attribute(const GumboElement& element, const char* name) {
    const auto* a = gumbo_get_attribute(&element.attributes, name);
    return a ? a->value : nullptr;
}

bool http_like(const Url& url) {
    return url.scheme() == "http" || url.scheme() == "https";
}

class Output {
  public:
    void add(std::optional<Url> url) {
        if (!url) return;
        if (seen_.insert(url->href()).second) list_.push_back(url->href());
    }
    std::vector<std::string> take() { return std::move(list_); }

  private:
    std::vector<std::string> list_;
    std::unordered_set<std::string> seen_;
};

// gumbo allocates every node, attribute and piece of text on its own, and a large page spent most of its
// parse in malloc. The parse takes its memory from blocks instead, all given back with the document.
class Arena {
  public:
    static void* take(void* self, std::size_t size) { return static_cast<Arena*>(self)->allocate(size); }
    // What gumbo gives back mid-parse stays in its block until the document goes.
    static void give_back(void*, void*) {}

  private:
    void* allocate(std::size_t size) {
        size = (size + kAlign - 1) & ~(kAlign - 1);
        if (size > left_) {
            const std::size_t block = std::max(size, kBlock);
            blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block));
            next_ = blocks_.back().get();
            left_ = block;
        }
        void* at = next_;
        next_ += size;
        left_ -= size;
        return at;
    }

    static constexpr std::size_t kAlign = alignof(std::max_align_t);
    static constexpr std::size_t kBlock = std::size_t{1} << 20;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* next_ = nullptr;
    std::size_t left_ = 0;
};

struct GumboDoc {
    Arena arena;
    GumboOutput* output;
    explicit GumboDoc(std::string_view html) : output(parse(html, arena)) {}
    // The tree lives in the arena, which goes with it; gumbo's own walk to free it would only give back.
    GumboDoc(const GumboDoc&) = delete;
    GumboDoc& operator=(const GumboDoc&) = delete;

  private:
    static GumboOutput* parse(std::string_view html, Arena& arena) {
        GumboOptions options = kGumboDefaultOptions;
        options.allocator = &Arena::take;
        options.deallocator = &Arena::give_back;
        options.userdata = &arena;
        // Parse errors are never read; they are not kept either. The tree is the same.
        options.max_errors = 0;
        return gumbo_parse_with_options(&options, html.data(), html.size());
    }
};

constexpr std::array<std::string_view, 7> kSkippedSchemes{
    "javascript:", "mailto:", "tel:", "sms:", "data:", "about:", "blob:"};

bool is_tag_char(char c) {
    return is_name_char(c) || c == ':' || c == '_' || c == '.';
}

// Elements that never hold others, those a parser closes by itself when the next one starts (so that they
// never pile up), and those a parser refuses to nest; none of them adds a level.
constexpr GumboTag kFlat[] = {
    GUMBO_TAG_AREA,     GUMBO_TAG_BASE,     GUMBO_TAG_BR,      GUMBO_TAG_COL,    GUMBO_TAG_EMBED,
    GUMBO_TAG_HR,       GUMBO_TAG_IMG,      GUMBO_TAG_INPUT,   GUMBO_TAG_LINK,   GUMBO_TAG_META,
    GUMBO_TAG_PARAM,    GUMBO_TAG_SOURCE,   GUMBO_TAG_TRACK,   GUMBO_TAG_WBR,    GUMBO_TAG_KEYGEN,
    GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,  GUMBO_TAG_FRAME,   GUMBO_TAG_IMAGE,  GUMBO_TAG_P,
    GUMBO_TAG_LI,       GUMBO_TAG_DT,       GUMBO_TAG_DD,      GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP,
    GUMBO_TAG_TR,       GUMBO_TAG_TD,       GUMBO_TAG_TH,      GUMBO_TAG_THEAD,  GUMBO_TAG_TBODY,
    GUMBO_TAG_TFOOT,    GUMBO_TAG_COLGROUP, GUMBO_TAG_CAPTION, GUMBO_TAG_RB,     GUMBO_TAG_RT,
    GUMBO_TAG_RP,       GUMBO_TAG_RTC,      GUMBO_TAG_A,       GUMBO_TAG_BUTTON, GUMBO_TAG_FORM,
    GUMBO_TAG_NOBR,
};

bool adds_level(GumboTag tag) {
    return std::find(std::begin(kFlat), std::end(kFlat), tag) == std::end(kFlat);
}

// Elements whose content is text up to their own end tag.
constexpr GumboTag kText[] = {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE,  GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE,
                              GUMBO_TAG_XMP,    GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED,  GUMBO_TAG_NOFRAMES};

bool holds_text(GumboTag tag) {
    return std::find(std::begin(kText), std::end(kText), tag) != std::end(kText);
}

// The open elements as a parser would keep them, told apart by name: known tags by their number, others
// by a hash of their name. Only what is open is kept, so a page of endless new names costs nothing.
class OpenElements {
  public:
    std::size_t depth() const { return stack_.size(); }
    bool foreign() const { return foreign_ > 0; }

    void open(GumboTag tag, std::string_view name) {
        auto id = id_of(tag, name);
        stack_.push_back(id);
        ++count_[id];
        if (tag == GUMBO_TAG_SVG || tag == GUMBO_TAG_MATH) ++foreign_;
    }
    // An end tag closes its element and everything opened inside it; one without an open element is
    // ignored, as a parser does.
    void close(GumboTag tag, std::string_view name) {
        auto id = id_of(tag, name);
        if (!count_.contains(id)) return;
        for (;;) {
            auto top = stack_.back();
            stack_.pop_back();
            if (--count_[top] == 0) count_.erase(top);
            if (top == GUMBO_TAG_SVG || top == GUMBO_TAG_MATH) --foreign_;
            if (top == id) return;
        }
    }

  private:
    static std::size_t id_of(GumboTag tag, std::string_view name) {
        if (tag != GUMBO_TAG_UNKNOWN) return tag;
        return GUMBO_TAG_LAST + 1 + std::hash<std::string>{}(text::ascii_lower(name));
    }

    std::vector<std::size_t> stack_;
    std::unordered_map<std::size_t, std::size_t> count_;
    std::size_t foreign_ = 0;
};

// The end of a tag that begins at `pos` (its "<"): past its ">", quoted attribute values skipped.
std::size_t tag_end(std::string_view html, std::size_t pos) {
    char quote = 0;
    char last = 0;  // the last character outside quotes and spaces: a quote opens a value only after "="
    for (auto i = pos + 1; i < html.size(); ++i) {
        char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if ((c == '"' || c == '\'') && last == '=') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
            last = c;
        }
    }
    return html.size();
}

}  // namespace

std::size_t nesting_cut(std::string_view html, std::size_t limit) {
    OpenElements open;
    std::size_t pos = 0;
    while ((pos = html.find('<', pos)) != std::string_view::npos) {
        auto rest = html.substr(pos);
        if (rest.starts_with("<!--")) {
            auto end = html.find("-->", pos + 4);
            if (end == std::string_view::npos) break;
            pos = end + 3;
            continue;
        }
        if (rest.starts_with("<!") || rest.starts_with("<?")) {
            pos = tag_end(html, pos);
            continue;
        }
        bool closing = rest.starts_with("</");
        auto name_at_pos = pos + (closing ? 2 : 1);
        auto name_end = name_at_pos;
        while (name_end < html.size() && is_tag_char(html[name_end])) ++name_end;
        auto name = html.substr(name_at_pos, name_end - name_at_pos);
        if (name.empty() || !std::isalpha(static_cast<unsigned char>(name.front()))) {
            ++pos;
            continue;
        }
        auto tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
        auto start = pos;
        pos = tag_end(html, pos);
        if (closing) {
            open.close(tag, name);
            continue;
        }
        if (tag == GUMBO_TAG_PLAINTEXT) break;
        if (holds_text(tag) && !open.foreign()) {
            // Up to the element's own end tag, in any letter case.
            auto end = pos;
            while ((end = html.find("</", end)) != std::string_view::npos &&
                   !text::istarts_with(html.substr(end + 2), name))
                end += 2;
            if (end == std::string_view::npos) break;
            pos = end;
            continue;
        }
        // In SVG and MathML "/>" closes the element; in HTML it is ignored.
        bool self_closed = pos >= 2 && html[pos - 2] == '/' && html[pos - 1] == '>';
        if (!adds_level(tag) || (self_closed && open.foreign())) continue;
        if (open.depth() >= limit) return start;
        open.open(tag, name);
    }
    return html.size();
}

std::expected<Selector, std::string> Selector::parse(std::string_view text) {
    Selector out;
    std::size_t pos = 0;
    auto skip_space = [&] {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    };
    for (;;) {
        skip_space();
        auto tag_name = name_at(text, pos);
        if (tag_name.empty()) return std::unexpected("expected a tag name at " + std::to_string(pos));
        auto tag = gumbo_tagn_enum(tag_name.data(), static_cast<unsigned>(tag_name.size()));
        if (tag == GUMBO_TAG_UNKNOWN) return std::unexpected("unknown tag " + std::string(tag_name));
        if (pos >= text.size() || text[pos] != '[')
            return std::unexpected("expected [attribute] after the tag");
        ++pos;
        auto attr = name_at(text, pos);
        if (attr.empty() || pos >= text.size() || text[pos] != ']')
            return std::unexpected("expected an attribute name and ] at " + std::to_string(pos));
        ++pos;
        out.parts_.push_back({static_cast<int>(tag), text::ascii_lower(attr)});
        skip_space();
        if (pos == text.size()) return out;
        if (text[pos] != ',') return std::unexpected("unsupported selector syntax at " + std::to_string(pos));
        ++pos;
    }
}

std::optional<Url> resolve(std::string_view value, const Url& base) {
    auto v = text::trim(value);
    if (v.empty()) return std::nullopt;
    for (auto scheme : kSkippedSchemes)
        if (text::istarts_with(v, scheme)) return std::nullopt;
    auto url = common::url::parse(v, base);
    if (!url || !http_like(*url)) return std::nullopt;
    return std::move(*url);
}

std::vector<std::string> extract(const Url& page, std::string_view html) {
    const auto& t = table();
    // The tree builder's work grows with the depth of each element it adds: a page nested without end
    // would take minutes.
    GumboDoc doc(html.substr(0, nesting_cut(html, kNestingLimit)));
    auto elements = elements_of(doc.output->document);

    Url base = page;
    for (const auto* e : elements) {
        if (!matches(t.base, *e)) continue;
        auto href = text::trim(attribute(*e, "href"));
        if (auto b = common::url::parse(href, page); b && http_like(*b)) base = std::move(*b);
        break;
    }

    Output out;
    for (const auto& row : t.rows) {
        for (const auto* e : elements) {
            if (!matches(row.selector, *e)) continue;
            if (const char* value = attribute(*e, row.attribute)) out.add(resolve(value, base));
        }
    }
    for (const auto* e : elements) {
        if (!matches(t.srcset, *e)) continue;
        std::string_view value = attribute(*e, "srcset");
        value = value.substr(0, value.find(','));
        value = text::trim(value);
        value = value.substr(0, value.find_first_of(text::kAsciiWhiteSpace));
        out.add(resolve(value, base));
    }
    return out.take();
}

Url normalize(const Url& address) {
    if (!address.fragment()) return address;
    return *common::url::parse(address.href_without_fragment());
}

std::string extension(const Url& address) {
    auto path = address.pathname();
    if (path.empty() || path.front() != '/') return {};
    auto segment = path.substr(path.rfind('/') + 1);
    auto dot = segment.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    auto ext = segment.substr(dot + 1);
    if (ext.empty() || ext.size() > 10) return {};
    for (char c : ext) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) return {};
    }
    return text::ascii_lower(ext);
}

std::string site_host(const Url& address) {
    if (!address.has_host()) return {};
    auto host = text::ascii_lower(address.hostname());
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
}

}  // namespace jorv::grabber::links
