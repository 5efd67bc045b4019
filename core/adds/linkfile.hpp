#pragma once
// Finding download links in the contents of a file: plain text, CSV, JSON, HTML and XML, Internet
// shortcuts, ZIP containers (office documents), PDF files and compact property lists. Every reader
// feeds one collector per file, which normalises, checks and de-duplicates the addresses and stops
// taking them at a limit. Pure computation on the caller's bytes.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace jorv::core::linkfile {

inline constexpr std::size_t kMaxLinks = 50'000;
inline constexpr std::size_t kMaxAddressBytes = 2'000;
// Inflated data read from one ZIP or PDF file, and from one entry or stream of it.
inline constexpr std::size_t kReadBudget = 200 * 1024 * 1024;
inline constexpr std::size_t kEntryBudget = 50 * 1024 * 1024;
inline constexpr std::size_t kMaxZipEntries = 20'000;

using Link = std::pair<std::string, std::string>;  // address, link text

class Links {
  public:
    // Offers one found link: taken, its text filled in, ignored, or the collector marked truncated.
    void push(std::string_view address, std::string_view text);
    // An anchor's text for an address already taken without one (the markup reader's closing tag).
    void give_text(const std::string& address, std::string text);

    const std::vector<Link>& items() const { return items_; }
    std::vector<Link> take() { return std::move(items_); }
    bool truncated() const { return truncated_; }
    bool empty() const { return items_.empty(); }

  private:
    std::vector<Link> items_;
    std::unordered_map<std::string, std::size_t> index_;
    bool truncated_ = false;
};

// The bytes of a file as UTF-8 text: a byte-order mark, then the zero bytes of UTF-16 without one, then
// UTF-8, else windows-1252. Never fails.
std::string decode_text(std::string_view bytes);
// The same without a copy when the bytes are UTF-8 already: a view of them, or of `storage` when they had
// to be converted. `known_utf8` says the caller has already found all the bytes well-formed UTF-8.
std::string_view decode_text(std::string_view bytes, std::string& storage, bool known_utf8 = false);

// Addresses written in plain text; with `csv` a match ends at its first "," or ";".
void links_in_plain_text(std::string_view text, Links& links, bool csv);

// The links of a decoded text, read as its extension (lower case, no dot, maybe empty) or its first
// characters say.
void links_in_text(std::string_view extension, std::string_view text, Links& links);

// The links of an HTML (`html` true) or XML text: address attributes, anchor texts, and addresses in the
// text between tags, which inline formatting elements do not break.
void links_in_markup(std::string_view text, Links& links, bool html);

// Character references decoded: the five XML names, "nbsp" and numeric ones.
std::string unescape_entities(std::string_view text);

// The links of a file that may be binary: ZIP, PDF, compact property list, else decoded text. Fails only
// for ZIP bytes that do not open as an archive.
std::expected<Links, std::string> links_in_bytes(std::string_view name, std::string_view bytes);

// Link annotations (hexadecimal and literal "/URI" strings) and addresses in the text strings of PDF
// bytes, raw or inflated.
void links_in_pdf_data(std::string_view bytes, Links& links);

// A PDF text string: UTF-16BE after FE FF, else ISO 8859-1.
std::string pdf_text_string(std::string_view bytes);

}  // namespace jorv::core::linkfile
