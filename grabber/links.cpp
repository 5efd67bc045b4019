#include "grabber/links.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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
// Every node of the tree passes through here, so this is also where a parse that is no longer wanted
// stops: it jumps back out of gumbo, which holds nothing but what it took from here.
class Arena;
// The parse running on this thread: a failed assertion inside gumbo ends it, not the program.
thread_local Arena* running_parse = nullptr;

class Arena {
  public:
    explicit Arena(const std::atomic<bool>* stop) : stop_(stop) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    static void* take(void* self, std::size_t size) {
        auto* arena = static_cast<Arena*>(self);
        if (arena->stop_ != nullptr && arena->stop_->load(std::memory_order_relaxed)) arena->abandon();
        return arena->allocate(size);
    }
    // What gumbo gives back mid-parse stays in its block until the document goes.
    static void give_back(void*, void*) {}

    // The parse, or none when it was stopped or gumbo failed one of its own assertions.
    GumboOutput* parse(const GumboOptions& options, std::string_view html) {
        if (setjmp(jump_) != 0) {  // NOLINT(cert-err52-cpp)
            running_parse = nullptr;
            return nullptr;
        }
        running_parse = this;
        auto* out = gumbo_parse_with_options(&options, html.data(), html.size());
        running_parse = nullptr;
        return out;
    }

    [[noreturn]] void abandon() {
        std::longjmp(jump_, 1);  // NOLINT(cert-err52-cpp): only C frames lie between
    }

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
    const std::atomic<bool>* stop_;
    std::jmp_buf jump_{};
};

struct GumboDoc {
    Arena arena;
    GumboOutput* output;  // none when the parse was stopped
    GumboDoc(std::string_view html, const std::atomic<bool>* stop)
        : arena(stop), output(parse(html, arena)) {}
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
        return arena.parse(options, html);
    }
};

constexpr std::array<std::string_view, 7> kSkippedSchemes{
    "javascript:", "mailto:", "tel:", "sms:", "data:", "about:", "blob:"};

bool ends_tag_name(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>';
}

// In HTML content, elements that never hold others, those a parser closes by itself when the next one
// starts (so that they never pile up), and those a parser refuses to nest; none of them adds a level.
// In SVG and MathML every element not closed by "/>" nests, whatever its name.
constexpr GumboTag kFlat[] = {
    GUMBO_TAG_AREA,     GUMBO_TAG_BASE,    GUMBO_TAG_BR,    GUMBO_TAG_COL,    GUMBO_TAG_EMBED,
    GUMBO_TAG_HR,       GUMBO_TAG_IMG,     GUMBO_TAG_INPUT, GUMBO_TAG_LINK,   GUMBO_TAG_META,
    GUMBO_TAG_PARAM,    GUMBO_TAG_SOURCE,  GUMBO_TAG_TRACK, GUMBO_TAG_WBR,    GUMBO_TAG_KEYGEN,
    GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_FRAME, GUMBO_TAG_IMAGE,  GUMBO_TAG_P,
    GUMBO_TAG_LI,       GUMBO_TAG_DT,      GUMBO_TAG_DD,    GUMBO_TAG_OPTION, GUMBO_TAG_TR,
    GUMBO_TAG_TD,       GUMBO_TAG_TH,      GUMBO_TAG_THEAD, GUMBO_TAG_TBODY,  GUMBO_TAG_TFOOT,
    GUMBO_TAG_COLGROUP, GUMBO_TAG_CAPTION, GUMBO_TAG_A,     GUMBO_TAG_BUTTON, GUMBO_TAG_FORM,
    GUMBO_TAG_NOBR,
};

// Ruby parts end each other only inside a ruby, option groups only inside a select; elsewhere they nest.
constexpr GumboTag kRubyParts[] = {GUMBO_TAG_RB, GUMBO_TAG_RT, GUMBO_TAG_RP, GUMBO_TAG_RTC};

template <std::size_t N>
bool one_of(GumboTag tag, const GumboTag (&tags)[N]) {
    return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

// Elements whose content is text up to their own end tag.
constexpr GumboTag kText[] = {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE,  GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE,
                              GUMBO_TAG_XMP,    GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED,  GUMBO_TAG_NOFRAMES};

// Where an end tag of an ordinary element stops looking for its element: a parser ignores the end tag
// rather than close one of these (and a formatting element's end tag leaves them open).
constexpr GumboTag kSpecial[] = {
    GUMBO_TAG_ADDRESS,  GUMBO_TAG_APPLET,    GUMBO_TAG_ARTICLE,    GUMBO_TAG_ASIDE,   GUMBO_TAG_BLOCKQUOTE,
    GUMBO_TAG_BODY,     GUMBO_TAG_CENTER,    GUMBO_TAG_DETAILS,    GUMBO_TAG_DIR,     GUMBO_TAG_DIV,
    GUMBO_TAG_DL,       GUMBO_TAG_FIELDSET,  GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,  GUMBO_TAG_FOOTER,
    GUMBO_TAG_FRAMESET, GUMBO_TAG_H1,        GUMBO_TAG_H2,         GUMBO_TAG_H3,      GUMBO_TAG_H4,
    GUMBO_TAG_H5,       GUMBO_TAG_H6,        GUMBO_TAG_HEAD,       GUMBO_TAG_HEADER,  GUMBO_TAG_HGROUP,
    GUMBO_TAG_HTML,     GUMBO_TAG_LISTING,   GUMBO_TAG_MAIN,       GUMBO_TAG_MARQUEE, GUMBO_TAG_MENU,
    GUMBO_TAG_NAV,      GUMBO_TAG_NOSCRIPT,  GUMBO_TAG_OBJECT,     GUMBO_TAG_OL,      GUMBO_TAG_PRE,
    GUMBO_TAG_SECTION,  GUMBO_TAG_SELECT,    GUMBO_TAG_SUMMARY,    GUMBO_TAG_TABLE,   GUMBO_TAG_TEMPLATE,
    GUMBO_TAG_UL,       GUMBO_TAG_PLAINTEXT,
};

// Where an end tag of a special element stops looking: beyond these its element is out of scope.
constexpr GumboTag kScope[] = {GUMBO_TAG_APPLET,  GUMBO_TAG_CAPTION, GUMBO_TAG_HTML,
                               GUMBO_TAG_TABLE,   GUMBO_TAG_TD,      GUMBO_TAG_TH,
                               GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT,  GUMBO_TAG_TEMPLATE};

// Elements whose end tag the parser runs through its adoption steps.
constexpr GumboTag kFormatting[] = {GUMBO_TAG_B,      GUMBO_TAG_BIG,    GUMBO_TAG_CODE, GUMBO_TAG_EM,
                                    GUMBO_TAG_FONT,   GUMBO_TAG_I,      GUMBO_TAG_S,    GUMBO_TAG_SMALL,
                                    GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT,   GUMBO_TAG_U};

// HTML elements that end SVG or MathML content where they start.
constexpr GumboTag kBreakout[] = {
    GUMBO_TAG_B,      GUMBO_TAG_BIG,    GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,  GUMBO_TAG_BR,
    GUMBO_TAG_CENTER, GUMBO_TAG_CODE,   GUMBO_TAG_DD,         GUMBO_TAG_DIV,   GUMBO_TAG_DL,
    GUMBO_TAG_DT,     GUMBO_TAG_EM,     GUMBO_TAG_EMBED,      GUMBO_TAG_H1,    GUMBO_TAG_H2,
    GUMBO_TAG_H3,     GUMBO_TAG_H4,     GUMBO_TAG_H5,         GUMBO_TAG_H6,    GUMBO_TAG_HEAD,
    GUMBO_TAG_HR,     GUMBO_TAG_I,      GUMBO_TAG_IMG,        GUMBO_TAG_LI,    GUMBO_TAG_LISTING,
    GUMBO_TAG_MENU,   GUMBO_TAG_META,   GUMBO_TAG_NOBR,       GUMBO_TAG_OL,    GUMBO_TAG_P,
    GUMBO_TAG_PRE,    GUMBO_TAG_RUBY,   GUMBO_TAG_S,          GUMBO_TAG_SMALL, GUMBO_TAG_SPAN,
    GUMBO_TAG_STRONG, GUMBO_TAG_STRIKE, GUMBO_TAG_SUB,        GUMBO_TAG_SUP,   GUMBO_TAG_TABLE,
    GUMBO_TAG_TT,     GUMBO_TAG_U,      GUMBO_TAG_UL,         GUMBO_TAG_VAR,   GUMBO_TAG_FONT,
};

// SVG and MathML elements whose content is HTML again.
constexpr GumboTag kIntegration[] = {GUMBO_TAG_FOREIGNOBJECT,
                                     GUMBO_TAG_DESC,
                                     GUMBO_TAG_TITLE,
                                     GUMBO_TAG_MI,
                                     GUMBO_TAG_MO,
                                     GUMBO_TAG_MN,
                                     GUMBO_TAG_MS,
                                     GUMBO_TAG_MTEXT,
                                     GUMBO_TAG_ANNOTATION_XML};

// The open elements as a parser would keep them, told apart by name: known tags by their number, others
// by a hash of their name. Only what is open is kept, so a page of endless new names costs nothing.
// Wherever this does not follow the parser's rules exactly, it errs on the deep side, so that no page
// nests deeper in the parser than it does here.
class OpenElements {
  public:
    std::size_t depth() const { return stack_.size(); }
    // Whether what comes next is SVG or MathML content.
    bool foreign() const { return !stack_.empty() && stack_.back().foreign_content; }

    // Whether a start tag's content is text up to its end tag. In SVG and MathML these are elements like
    // any other, and inside a select the parser drops most of them and reads on as markup.
    bool holds_text(GumboTag tag) const {
        if (foreign() || !(one_of(tag, kText) || tag == GUMBO_TAG_PLAINTEXT)) return false;
        return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_TEXTAREA || !in_select();
    }

    // Whether a start tag adds a level.
    bool nests(GumboTag tag, bool self_closed) const {
        // In SVG and MathML "/>" closes an element, whatever its name; in HTML it is ignored.
        if (foreign() && !one_of(tag, kBreakout)) return !self_closed;
        if (tag == GUMBO_TAG_SVG || tag == GUMBO_TAG_MATH) return !self_closed;
        // The parser makes the document's own elements once; later ones only add attributes.
        if (tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_BODY)
            return !count_.contains(tag);
        if (one_of(tag, kRubyParts)) return !in_scope(GUMBO_TAG_RUBY);
        if (tag == GUMBO_TAG_OPTGROUP) return !in_select();
        return !one_of(tag, kFlat);
    }

    void open(GumboTag tag, std::string_view name) {
        bool foreign =
            (this->foreign() && !one_of(tag, kBreakout)) || tag == GUMBO_TAG_SVG || tag == GUMBO_TAG_MATH;
        auto id = id_of(tag, name);
        stack_.push_back({id, tag, foreign, foreign && !one_of(tag, kIntegration)});
        ++count_[id];
    }
    // An end tag closes its element and everything opened inside it; one without an open element is
    // ignored, as a parser does, and so is one that a parser would not let reach its element. A
    // formatting element whose end tag meets a block is moved into the block, where the parser remakes it.
    void close(GumboTag tag, std::string_view name) {
        // The document's own end tags only move the parser on; they close nothing.
        if (tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_BODY) return;
        auto id = id_of(tag, name);
        if (!count_.contains(id)) return;
        auto at = stack_.size() - 1;
        while (stack_[at].id != id) --at;
        auto block = blocking(at);
        if (block == stack_.size()) {
            while (stack_.size() > at) {
                if (--count_[stack_.back().id] == 0) count_.erase(stack_.back().id);
                stack_.pop_back();
            }
        } else if (one_of(tag, kFormatting) && one_of(stack_[block].tag, kSpecial)) {
            std::rotate(stack_.begin() + static_cast<std::ptrdiff_t>(at),
                        stack_.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                        stack_.begin() + static_cast<std::ptrdiff_t>(block) + 1);
        }
    }

  private:
    // Whether an element of the tag is open with no scope's edge (a table, a template, SVG...) above it.
    bool in_scope(GumboTag tag) const {
        if (!count_.contains(tag)) return false;
        for (auto i = stack_.size(); i > 0; --i) {
            const auto& e = stack_[i - 1];
            if (e.tag == tag) return true;
            if (e.foreign || one_of(e.tag, kScope)) return false;
        }
        return false;
    }

    // Whether the parser reads a select's content, where it drops nearly every tag: a select is open and
    // no template was opened inside it. (What it dropped is still counted here.)
    bool in_select() const {
        if (!count_.contains(GUMBO_TAG_SELECT)) return false;
        for (auto i = stack_.size(); i > 0; --i) {
            if (stack_[i - 1].tag == GUMBO_TAG_SELECT) return true;
            if (stack_[i - 1].tag == GUMBO_TAG_TEMPLATE) return false;
        }
        return false;
    }

    struct Open {
        std::size_t id;
        GumboTag tag;
        bool foreign;          // an SVG or MathML element
        bool foreign_content;  // what it holds is SVG or MathML
    };

    // The first element above the one at `at` that keeps its end tag from closing it (the stack's size
    // when none does): for an ordinary element a special one, for a special element the edge of its
    // scope, for an HTML element SVG or MathML.
    std::size_t blocking(std::size_t at) const {
        const auto& target = stack_[at];
        bool special = one_of(target.tag, kSpecial) || one_of(target.tag, kScope);
        for (auto i = at + 1; i < stack_.size(); ++i) {
            const auto& above = stack_[i];
            if (above.foreign) {
                if (!target.foreign) return i;
                continue;
            }
            if (one_of(above.tag, kScope) || (!special && one_of(above.tag, kSpecial))) return i;
        }
        return stack_.size();
    }

    static std::size_t id_of(GumboTag tag, std::string_view name) {
        if (tag != GUMBO_TAG_UNKNOWN) return tag;
        return GUMBO_TAG_LAST + 1 + std::hash<std::string>{}(text::ascii_lower(name));
    }

    std::vector<Open> stack_;
    std::unordered_map<std::size_t, std::size_t> count_;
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
        // A tag name runs up to white space, "/" or ">", whatever else it holds.
        while (name_end < html.size() && !ends_tag_name(html[name_end])) ++name_end;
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
        if (open.holds_text(tag)) {
            if (tag == GUMBO_TAG_PLAINTEXT) break;
            // Up to the element's own end tag, in any letter case. Without one, what follows is read as
            // markup: here that can only make the count deeper.
            auto end = pos;
            while ((end = html.find("</", end)) != std::string_view::npos &&
                   !text::istarts_with(html.substr(end + 2), name))
                end += 2;
            if (end != std::string_view::npos) {
                pos = end;
                continue;
            }
        }
        bool self_closed = pos >= 2 && html[pos - 2] == '/' && html[pos - 1] == '>';
        if (!open.nests(tag, self_closed)) continue;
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

namespace {

// What a page's stretches gather: the links, and the address they resolve against, which the page's first
// <base> element sets.
struct Reading {
    Output out;
    Url base;
    bool based = false;
};

// The links of one stretch of a page, parsed as a document of its own; false when the parse was given up.
bool add_links(Reading& r, std::string_view html, const std::atomic<bool>* stop) {
    const auto& t = table();
    GumboDoc doc(html, stop);
    if (doc.output == nullptr) return false;
    auto elements = elements_of(doc.output->document);
    for (const auto* e : elements) {
        if (r.based || !matches(t.base, *e)) continue;
        r.based = true;
        auto href = text::trim(attribute(*e, "href"));
        if (auto b = common::url::parse(href, r.base); b && http_like(*b)) r.base = std::move(*b);
    }
    for (const auto& row : t.rows) {
        for (const auto* e : elements) {
            if (!matches(row.selector, *e)) continue;
            if (const char* value = attribute(*e, row.attribute)) r.out.add(resolve(value, r.base));
        }
    }
    for (const auto* e : elements) {
        if (!matches(t.srcset, *e)) continue;
        std::string_view value = attribute(*e, "srcset");
        value = value.substr(0, value.find(','));
        value = text::trim(value);
        value = value.substr(0, value.find_first_of(text::kAsciiWhiteSpace));
        r.out.add(resolve(value, r.base));
    }
    return true;
}

}  // namespace

std::vector<std::string> extract(const Url& page, std::string_view html, const std::atomic<bool>* stop) {
    // The tree builder's work grows with the depth of each element it adds: a page nested without end
    // would take minutes. So the page is read in stretches, each cut where it would nest too deep and the
    // rest read as a page of its own: the links after a deep nest are kept, one stretch held at a time.
    Reading r{{}, page};
    while (true) {
        auto cut = std::max<std::size_t>(nesting_cut(html, kNestingLimit), 1);
        if (!add_links(r, html.substr(0, cut), stop)) return {};
        if (cut >= html.size()) break;
        html.remove_prefix(cut);
    }
    return r.out.take();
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

// Debian's gumbo is built with its assertions on, and a hostile page can fail one: glibc's handler would
// end the whole program. Defined here, the program's handler is the one gumbo calls; inside a parse it
// gives up that page (gumbo holds nothing but what it took from the parse's arena), anywhere else it
// does what glibc's does.
extern "C" [[noreturn]] void __assert_fail(  // NOLINT(readability-identifier-naming): glibc's name
    const char* assertion, const char* file, unsigned int line, const char* function) noexcept {
    if (auto* parse = jorv::grabber::links::running_parse) parse->abandon();
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function ? function : "?",
                 assertion);
    std::abort();
}
