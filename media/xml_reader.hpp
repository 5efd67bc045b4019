#pragma once
// A pull tokenizer for the XML of manifests: tags, text, CDATA and references, in document order. It
// never reads a DTD and expands nothing: references are handed to the caller as they are written.
// Private to media/xml.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::media::xml {

struct RawAttribute {
    std::string_view name;
    std::string_view value;  // as written, between its quotes
};

struct Event {
    enum class Kind { Start, End, Empty, Text, CData, Reference, Eof };
    Kind kind = Kind::Eof;
    std::string_view name;  // tags: the qualified name; Reference: the text between "&" and ";"
    std::string_view text;  // Text and CData
    std::vector<RawAttribute> attributes;
};

class Reader {
  public:
    explicit Reader(std::string_view text) : s_(text) {}
    // The next event; an error text for input that is not XML at all.
    std::expected<Event, std::string> next();
    // The byte offset reached.
    std::size_t offset() const { return i_; }

  private:
    // None for what is read past (comments, processing instructions, declarations).
    std::expected<std::optional<Event>, std::string> tag();
    std::expected<void, std::string> skip_declaration();
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace jorv::media::xml
