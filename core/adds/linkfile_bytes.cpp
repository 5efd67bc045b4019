// The readers of binary files: ZIP containers, PDF files and compact property lists. Every length found
// in the data is checked against what remains, and inflated data is read piece by piece up to a budget.
#include <re2/re2.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "common/utf8.hpp"
#include "core/adds/linkfile.hpp"
#include "core/filename.hpp"

namespace jorv::core::linkfile {
namespace {

namespace text = common::text;
namespace utf8 = common::utf8;

// The step by which output buffers grow, so memory follows the data actually produced.
constexpr std::size_t kChunk = 64 * 1024;
// Bounds the search for a closing parenthesis, and is also the distance skipped when none is
// found.
constexpr std::size_t kLiteralMax = 16'384;
// How far before a "(" the "/URI" key is looked for.
constexpr std::size_t kUriLookBack = 64;
// How far before the word "stream" its dictionary is looked for.
constexpr std::size_t kObjLookBack = 4'096;

enum class Reading { Skip, Xml, Html, Plain, Csv };

// Expects a lower-case extension. Anything not listed is skipped without being inflated.
Reading reading_of(std::string_view kind) {
    if (kind == "rels" || kind == "xml" || kind == "vml") return Reading::Xml;
    if (kind == "htm" || kind == "html" || kind == "xhtml") return Reading::Html;
    if (kind == "txt" || kind == "json") return Reading::Plain;
    if (kind == "csv") return Reading::Csv;
    return Reading::Skip;
}

struct ZipDiscard {
    // Discarding releases the archive without writing anything back.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::expected<void, std::string> links_in_zip(std::string_view bytes, Links& links) {
    zip_error_t error;
    zip_error_init(&error);
    // The archive is read where it lies: the buffer source neither copies nor frees it.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    std::unique_ptr<zip_t, ZipDiscard> archive;
    if (source) {
        // On success the archive takes over the source; on failure it stays with the caller and
        // has to be freed here.
        archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
        if (!archive) zip_source_free(source);
    }
    if (!archive) {
        // Copied before zip_error_fini, which may free the text it points to.
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected("not a readable zip archive (" + message + ")");
    }
    zip_error_fini(&error);
    auto count = zip_get_num_entries(archive.get(), 0);
    std::size_t budget = kReadBudget;
    std::string data;
    for (zip_int64_t i = 0; i < std::min<zip_int64_t>(count, kMaxZipEntries) && !links.truncated(); ++i) {
        // Raw asks for the name's bytes unconverted, so the choice between UTF-8 and code page 437
        // is made below.
        const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!raw) continue;
        std::string_view raw_name(raw);
        if (raw_name.ends_with('/') || raw_name.ends_with('\\')) continue;
        auto name = text::ascii_lower(utf8::valid(raw_name) ? std::string(raw_name)
                                                            : common::encoding::from_cp437(raw_name));
        // The suffix test also catches an entry whose whole name is ".rels", which has nothing
        // before the dot.
        auto reading = reading_of(name.ends_with(".rels") ? std::string("rels") : util::ext_of(name));
        if (reading == Reading::Skip) continue;
        std::unique_ptr<zip_file_t, ZipFileClose> file(
            zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
        // An entry that cannot be opened is passed over and the rest of the archive is still read.
        if (!file) continue;
        // The entry's stated size is not trusted: data is read in pieces until the cap or its end.
        std::size_t cap = std::min(kEntryBudget, budget);
        data.clear();
        while (data.size() < cap) {
            auto old = data.size();
            data.resize(old + std::min(kChunk, cap - old));
            auto got = zip_fread(file.get(), data.data() + old, data.size() - old);
            // Shrinks the buffer to what arrived. An error counts as zero bytes, so what was read
            // before it is kept and searched.
            data.resize(old + static_cast<std::size_t>(std::max<zip_int64_t>(got, 0)));
            if (got <= 0) break;
        }
        file.reset();
        // Shared by all entries: four that each reach the 50 MiB cap use up the 200 MiB.
        budget -= data.size();
        std::string storage;
        // The result may be a view into `data`, so the buffer must stay unchanged until the reader
        // below has finished.
        auto decoded = decode_text(data, storage);
        switch (reading) {
            case Reading::Xml:
                links_in_markup(decoded, links, false);
                break;
            case Reading::Html:
                links_in_markup(decoded, links, true);
                break;
            case Reading::Plain:
                links_in_plain_text(decoded, links, false);
                break;
            case Reading::Csv:
                links_in_plain_text(decoded, links, true);
                break;
            case Reading::Skip:
                break;
        }
        if (budget == 0) break;
    }
    return {};
}

// zlib data inflated piece by piece, at most `cap` bytes of it; an error ends the output where it stopped.
std::string inflate_capped(std::string_view in, std::size_t cap) {
    std::string out;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    std::size_t fed = 0;
    while (out.size() < cap) {
        if (z.avail_in == 0 && fed < in.size()) {
            // zlib counts its input in an unsigned int, so longer data is fed in pieces of at most
            // 1 GiB.
            auto piece = std::min<std::size_t>(in.size() - fed, 1u << 30);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
            z.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        auto old = out.size();
        out.resize(old + std::min(kChunk, cap - old));
        z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
        z.avail_out = static_cast<uInt>(out.size() - old);
        int rc = inflate(&z, Z_NO_FLUSH);
        // avail_out is the room left unused, so this trims the buffer to the bytes produced.
        out.resize(out.size() - z.avail_out);
        // The end of the stream and every error leave here alike, with the output so far kept.
        if (rc != Z_OK) break;
        if (z.avail_in == 0 && fed >= in.size() && out.size() == old) break;
    }
    inflateEnd(&z);
    return out;
}

// Reads the file as it stands first, then each deflated stream. Both go through links_in_pdf_data,
// and the collector drops addresses met twice.
void links_in_pdf(std::string_view bytes, Links& links) {
    links_in_pdf_data(bytes, links);
    std::size_t budget = kReadBudget, pos = 0;
    constexpr std::string_view kStream = "stream", kEnd = "endstream";
    while (!links.truncated() && budget > 0) {
        auto at = bytes.find(kStream, pos);
        if (at == std::string_view::npos) break;
        // The word was found inside "endstream", which opens nothing.
        if (at >= 3 && bytes.substr(at - 3, 3) == "end") {
            pos = at + kStream.size();
            continue;
        }
        auto window = at >= kObjLookBack ? at - kObjLookBack : 0;
        // The dictionary is taken to run from the last "obj" in the window up to "stream". When
        // there is none, the whole window is searched.
        auto obj = bytes.substr(window, at - window).rfind("obj");
        auto dict = bytes.substr(window, at - window);
        if (obj != std::string_view::npos) dict = dict.substr(obj);
        auto has = [&](std::string_view key) { return dict.find(key) != std::string_view::npos; };
        // Only deflated streams can be read here; images and embedded fonts are left out since
        // they hold no link text and would use up the budget.
        if (!has("/FlateDecode") || has("/Image") || has("/FontFile") || has("/Length1")) {
            pos = at + kStream.size();
            continue;
        }
        auto start = at + kStream.size();
        // The line end after the keyword is not part of the data, and inflating would fail on it.
        if (start < bytes.size() && bytes[start] == '\r') ++start;
        if (start < bytes.size() && bytes[start] == '\n') ++start;
        auto end = bytes.find(kEnd, start);
        // A stream without its end mark runs to the end of the file; the inflater stops by itself
        // where the data ends.
        if (end == std::string_view::npos) end = bytes.size();
        auto out = inflate_capped(bytes.substr(start, end - start), std::min(kEntryBudget, budget));
        links_in_pdf_data(out, links);
        budget -= out.size();
        // Resumes on "endstream", which the test at the top of the loop then steps over.
        pos = end;
    }
}

RE2::Options latin1() {
    // Latin-1 makes every byte one character, so binary data cannot break the matching as
    // malformed UTF-8 would.
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
}

// Applied to bytes, not UTF-8 text.
const RE2& uri_hex_re() {
    static const RE2 re(R"(/URI\s*<([0-9A-Fa-f\s]*)>)", latin1());
    return re;
}

bool pdf_white(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The literal string whose "(" is at `open`: its bytes and the position after its ")", or none when it
// does not close within kLiteralMax bytes.
std::optional<std::pair<std::string, std::size_t>> read_literal(std::string_view b, std::size_t open) {
    std::string out;
    // Counts the opening parenthesis already passed. Balanced inner ones belong to the text, so
    // "(a(b)c)" gives "a(b)c".
    int depth = 1;
    auto limit = std::min(b.size(), open + kLiteralMax);
    for (std::size_t i = open + 1; i < limit; ++i) {
        char c = b[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) return std::pair{std::move(out), i + 1};
        } else if (c == '\\' && i + 1 < b.size()) {
            // Taking the escaped character here keeps "\(" and "\)" out of the depth count.
            char e = b[++i];
            switch (e) {
                case 'n':
                    out += '\n';
                    continue;
                case 'r':
                    out += '\r';
                    continue;
                case 't':
                    out += '\t';
                    continue;
                case 'b':
                    out += '\b';
                    continue;
                case 'f':
                    out += '\f';
                    continue;
                // A backslash at the end of a line joins it to the next and adds nothing; below,
                // CR LF counts as one line end.
                case '\n':
                    continue;
                case '\r':
                    if (i + 1 < b.size() && b[i + 1] == '\n') ++i;
                    continue;
                default:
                    break;
            }
            if (e >= '0' && e <= '7') {
                unsigned v = static_cast<unsigned>(e - '0');
                // One to three octal digits: "\101" goes 1, then 8, then 65, the letter A. The
                // mask below keeps the low byte of values above 255.
                for (int k = 0; k < 2 && i + 1 < b.size() && b[i + 1] >= '0' && b[i + 1] <= '7'; ++k) {
                    v = v * 8 + static_cast<unsigned>(b[++i] - '0');
                }
                out += static_cast<char>(v & 0xFF);
            } else {
                // Any other escaped character stands for itself, which covers parentheses and the
                // backslash.
                out += e;
            }
            continue;
        }
        out += c;
    }
    return std::nullopt;
}

}  // namespace

std::string pdf_text_string(std::string_view bytes) {
    if (bytes.size() >= 2 && bytes.starts_with("\xFE\xFF")) {
        std::string out;
        auto rest = bytes.substr(2);
        std::size_t i = 0;
        auto unit = [&](std::size_t at) {
            return static_cast<char16_t>((static_cast<unsigned char>(rest[at]) << 8) |
                                         static_cast<unsigned char>(rest[at + 1]));
        };
        for (; i + 1 < rest.size(); i += 2) {
            char16_t u = unit(i);
            // A pair needs four bytes, hence the check on i + 3 before the second unit is read.
            if (u >= 0xD800 && u <= 0xDBFF && i + 3 < rest.size()) {
                char16_t low = unit(i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of two
                    // covers the second unit.
                    utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            // A surrogate without its partner becomes the replacement character.
            utf8::append(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{u});
        }
        // A single byte left at the end cannot form a unit.
        if (i < rest.size()) out += utf8::kReplacement;
        return out;
    }
    return utf8::from_latin1(bytes);
}

// Makes two passes over the same bytes: hexadecimal "/URI" strings first, then all literal
// strings, which are either link targets or pieces of page text.
void links_in_pdf_data(std::string_view b, Links& links) {
    re2::StringPiece input(b.data(), b.size());
    re2::StringPiece g[2];
    std::size_t pos = 0;
    while (pos < b.size() && !links.truncated() &&
           uri_hex_re().Match(input, pos, b.size(), RE2::UNANCHORED, g, 2)) {
        std::string raw;
        int high = -1;
        for (char c : std::string_view(g[1].data(), g[1].size())) {
            int v = text::hex_value(static_cast<unsigned char>(c));
            // White space between digits is allowed, so a pair may be split by it.
            if (v < 0) continue;
            if (high < 0) {
                high = v;
            } else {
                raw += static_cast<char>(high * 16 + v);
                high = -1;
            }
        }
        if (high >= 0) raw += static_cast<char>(high);
        links.push(pdf_text_string(raw), "");
        pos = static_cast<std::size_t>(g[0].data() - b.data()) + g[0].size();
    }

    // Text gathered from neighbouring literals, because a page may show one address in several
    // pieces.
    std::string pending;
    auto flush = [&] {
        if (!pending.empty()) links_in_plain_text(pending, links, false);
        pending.clear();
    };
    std::optional<std::size_t> previous_end;
    pos = 0;
    while (!links.truncated()) {
        auto open = b.find('(', pos);
        if (open == std::string_view::npos) break;
        auto literal = read_literal(b, open);
        if (!literal) {
            // Passes over the whole stretch already searched; retrying at each "(" within it could
            // cost time quadratic in the input.
            pos = open + kLiteralMax;
            continue;
        }
        auto content = pdf_text_string(literal->first);
        // The look-back stops at the end of the previous literal, so a "/URI" inside that string
        // is not taken for a key.
        auto floor = std::max(open >= kUriLookBack ? open - kUriLookBack : 0, previous_end.value_or(0));
        auto back = open;
        while (back > floor && pdf_white(b[back - 1])) --back;
        // The value of a "/URI" key is an address as a whole, so it is pushed directly and does
        // not join the page text.
        if (back - floor >= 4 && b.substr(back - 4, 4) == "/URI") {
            links.push(content, "");
        } else {
            bool kerned =
                previous_end && std::all_of(b.begin() + *previous_end, b.begin() + open, [](char c) {
                    return pdf_white(c) || c == '.' || c == '-' || text::is_ascii_digit(c);
                });
            if (!kerned) flush();
            pending += content;
        }
        previous_end = literal->second;
        pos = literal->second;
    }
    // The last run has no following literal to trigger its flush.
    flush();
}

std::expected<Links, std::string> links_in_bytes(std::string_view name, std::string_view bytes) {
    Links links;
    auto ext = util::ext_of(name);
    // The leading bytes decide before the extension does, so an office document or a renamed
    // archive is read as the ZIP file it is.
    if (bytes.size() >= 4 && bytes.starts_with("PK\x03\x04")) {
        if (auto r = links_in_zip(bytes, links); !r) return std::unexpected(r.error());
    } else if ((bytes.size() >= 5 && bytes.starts_with("%PDF-")) || ext == "pdf") {
        links_in_pdf(bytes, links);
    } else if (bytes.size() >= 6 && bytes.starts_with("bplist")) {
        // The replacement characters put in for binary bytes end an address, which separates the
        // strings from the data around them.
        links_in_plain_text(utf8::lossy(bytes), links, false);
    } else {
        // Has to outlive the call below, since the decoded view may point into it.
        std::string storage;
        links_in_text(ext, decode_text(bytes, storage), links);
    }
    return links;
}

}  // namespace jorv::core::linkfile
