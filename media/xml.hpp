#pragma once
// A small element tree for manifests: local names, attributes, children and own text in document
// order. The builder tolerates sloppy documents (mismatched end tags, unclosed elements at the end,
// stray top-level elements) and bounds nesting.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jorv::media::xml {

inline constexpr std::size_t kMaxDepth = 64;

struct Element {
    std::string name;  // without a namespace prefix
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<Element> children;
    std::string text;  // the element's own text, CDATA and references; not its children's

    std::optional<std::string_view> attr(std::string_view name) const;
    const Element* child(std::string_view name) const;
};

// The root, or "empty XML document", "XML error at {offset}: {reason}", "XML nested too deeply at {offset}
// (more than 64 levels)".
std::expected<Element, std::string> parse(std::string_view text);

}  // namespace jorv::media::xml
