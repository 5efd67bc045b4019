#pragma once
// Text decoding by the labels and rules of the WHATWG Encoding Standard: what web pages, headers and
// proxy scripts call their charset. Every encoding is decoded here from the standard's own index tables,
// because glibc's iconv maps differently in places. Every decoder turns malformed input into U+FFFD and
// never fails.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::common::encoding {

// The canonical name of the encoding a label names ("latin1" -> "windows-1252", " UTF8 " -> "UTF-8"),
// or none for a label the standard does not know. Leading and trailing ASCII white space is ignored and
// letters compare without case.
std::optional<std::string_view> for_label(std::string_view label);

// The encoding a byte order mark at the start of the bytes selects, and the mark's length.
struct Bom {
    std::string_view encoding;
    std::size_t length;
};
std::optional<Bom> sniff_bom(std::string_view bytes);

// Decodes with an encoding given by canonical name (as for_label returns it); a byte order mark at the
// start overrides the encoding and is removed. An unknown name decodes as UTF-8.
std::string decode(std::string_view bytes, std::string_view encoding);

// The same without looking for a byte order mark.
std::string decode_without_bom(std::string_view bytes, std::string_view encoding);

// decode() with the encoding a label names; a label the standard does not know reads as UTF-8.
std::string decode_label(std::string_view bytes, std::string_view label);

// Code page 437 to UTF-8: the names of ZIP entries written by programs that do not mark UTF-8.
std::string from_cp437(std::string_view bytes);

// UTF-8 itself (checking, repairing, stepping through) is common/utf8.hpp.

}  // namespace jorv::common::encoding
