// List files written and read: the export forms, the recognising of an imported file, the dropped-files
// bundle and the merging of one import.
#include "core/adds/importexport.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "common/wire.hpp"
#include "core/adds/adds.hpp"
#include "core/adds/linkfile.hpp"
#include "core/filename.hpp"

namespace jorv::core::importexport {
namespace {

namespace text = common::text;
namespace url = common::url;
namespace utf8 = common::utf8;
namespace fs = std::filesystem;

// A list file is read this much at a time, a piece that stays in the cache.
constexpr std::size_t kReadPiece = 1 << 17;

// Asks for the untouched buffer of a large file to be backed by huge pages: faulting in 100 MiB a 4 KiB
// page at a time costs a good part of reading it. Only advice; nothing changes when it is not taken.
void prefer_huge_pages(std::string& buffer) {
    constexpr std::uintptr_t huge = 2u << 20;
    const auto at = reinterpret_cast<std::uintptr_t>(buffer.data());
    // The start is rounded up and the end down, so that only whole 2 MiB blocks inside the buffer
    // are named. A 6 MiB buffer at 0x300000 gives 0x400000 to 0x800000, two blocks; a buffer that
    // holds no whole block gives an empty range and is left alone.
    const auto begin = (at + huge - 1) & ~(huge - 1);
    const auto end = (at + buffer.size()) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// EF2 has no escaping: a control character inside a value would start a new line or record.
void append_line(std::string& out, std::string_view head, std::string_view value) {
    out.append(head).append(common::wire::one_line(value)).append("\r\n");
}

std::string ef2_address(const DownloadRecord& r) {
    // Without a separate user name the stored address is written as it stands.
    if (!r.user) return r.url;
    auto parsed = url::parse(r.url);
    if (!parsed) return r.url;
    // Only the user name goes into the address; the password never reaches an export.
    auto bare = url::without_credentials(*parsed);
    auto scheme_end = bare.find("://");
    if (scheme_end == std::string::npos) return bare;
    // The name is encoded for the userinfo part, so that an "@" or ":" inside it is not read as a
    // separator.
    auto with_user = bare.substr(0, scheme_end + 3) + url::percent_encode(*r.user, url::EncodeSet::Userinfo) +
                     "@" + bare.substr(scheme_end + 3);
    // Parsing once more yields the normal form and proves that the address with the name is still
    // valid; if it is not, the one without credentials is exported.
    auto reparsed = url::parse(with_user);
    return reparsed ? reparsed->href() : bare;
}

std::string_view trim(std::string_view s) {
    return text::trim_white_space(s);
}

// Only the start is looked at: trimming both ends would walk a whole large text.
std::string_view trim_leading(std::string_view s) {
    std::size_t pos = 0;
    // pos moves on only after a character has proved to be white space, so the first other
    // character stays whole in the result even when it is several bytes long.
    while (pos < s.size()) {
        std::size_t at = pos;
        if (!text::is_white_space(common::utf8::next(s, at))) break;
        pos = at;
    }
    return s.substr(pos);
}

std::string file_name_of(const fs::path& path) {
    auto name = path.filename();
    // A path that ends in a slash has no file name, so the whole path stands in for it. Bytes that
    // are not UTF-8 are replaced, because the name ends up in messages.
    return common::utf8::lossy(name.empty() ? path.native() : name.native());
}

std::string system_error(int err) {
    return common::fs::os_error_text(err);
}

std::string too_large_message(const std::string& name) {
    // The shift by 20 turns bytes into units of 1024 × 1024.
    return name + " is larger than " + std::to_string(kMaxFileBytes >> 20) + " MB";
}

std::optional<std::string> header_value(const std::optional<std::string>& v) {
    return adds::header_value_ok(v);
}

}  // namespace

LinkFileError link_file_error(std::string name, std::string kind, std::string message) {
    return LinkFileError{std::move(name), std::move(kind), std::move(message)};
}

// ---- export ---------------------------------------------------------------------------------------------

std::string write_ef2(std::span<const DownloadRecord> records) {
    std::string out;
    for (const auto& r : records) {
        out += "<\r\n";
        // The address has to come first: parse_ef2 takes the first line of a record that is not
        // blank or a referer for the address.
        append_line(out, "", ef2_address(r));
        if (r.referer) append_line(out, "referer: ", *r.referer);
        if (r.cookies) append_line(out, "cookie: ", *r.cookies);
        if (r.post_data) append_line(out, "pd: ", *r.post_data);
        if (r.user_agent) append_line(out, "User-Agent: ", *r.user_agent);
        out += ">\r\n";
    }
    return out;
}

std::vector<JsonItem> json_items_of(std::span<const DownloadRecord> records) {
    std::vector<JsonItem> items;
    items.reserve(records.size());
    for (const auto& r : records) {
        items.push_back(JsonItem{r.url, r.file_name, r.save_dir, r.referer, r.description, r.category, r.size,
                                 r.status == DownloadStatus::Completed});
    }
    return items;
}

std::string write_json(std::span<const DownloadRecord> records) {
    return common::json::write_pretty(JsonExport{"Jorv", 1, json_items_of(records)});
}

std::string export_bytes(std::span<const DownloadRecord> records, std::string_view format) {
    if (format == "ef2") return write_ef2(records);
    if (format == "json") return write_json(records);
    // Any other format name ends up here, as a plain list with one address per line. The separator
    // goes before each address but the first, and the last line is closed after the loop, so an
    // empty selection gives a single line break.
    std::string out;
    for (const auto& r : records) {
        if (!out.empty()) out += '\n';
        out += r.url;
    }
    out += '\n';
    return out;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
    auto fail = [&](int err) {
        return std::unexpected("cannot write " + path.string() + ": " + system_error(err));
    };
    // mkstemp makes the file readable by the user only: exports can hold cookies and post data.
    auto temp = (path.has_parent_path() ? path.parent_path() : fs::path(".")) /
                ("." + path.filename().string() + ".XXXXXX");
    // mkostemp writes the chosen name over the X's in this string, so unlink and rename below must
    // use name and not temp.
    std::string name = temp.string();
    common::fs::Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return fail(errno);
    // The error number arrives as an argument, taken before unlink can overwrite errno.
    auto drop = [&](int err) {
        ::unlink(name.c_str());
        return fail(err);
    };
    if (int err = common::fs::write_all(fd.get(), bytes)) return drop(err);
    // The data is forced to disk before the rename, so that after a crash the final name does not
    // stand for a file whose contents were never written.
    if (::fsync(fd.get()) != 0) return drop(errno);
    // Closed by hand and checked, since some file systems report a failed write only at this
    // point.
    if (int err = fd.close()) return drop(err);
    // The temporary file lies in the target's own folder, so this stays on one file system and
    // replaces an existing file in one step. A reader sees the old contents or the new, never half
    // of them.
    if (::rename(name.c_str(), path.c_str()) != 0) return drop(errno);
    return {};
}

// ---- import ---------------------------------------------------------------------------------------------

std::vector<Ef2Record> parse_ef2(std::string_view t) {
    std::vector<Ef2Record> out;
    // Set between a "<" line and its ">" line; lines outside a record are ignored. A second "<"
    // starts afresh and drops what was gathered, and a record still open at the end of the text is
    // not returned.
    std::optional<Ef2Record> open;
    std::size_t pos = 0;
    while (pos <= t.size()) {
        auto nl = t.find('\n', pos);
        auto line = t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        while (line.ends_with('\r')) line.remove_suffix(1);
        auto trimmed = trim(line);
        if (trimmed == "<") {
            open.emplace();
        } else if (trimmed == ">") {
            // A record that never got an address is left out.
            if (open && !open->url.empty()) out.push_back(std::move(*open));
            open.reset();
        } else if (open) {
            // A referer line may come before the address. A blank line leaves the address empty,
            // so the next line is tried.
            if (open->url.empty() && !text::istarts_with(line, "referer:")) {
                open->url = std::string(trimmed);
            } else {
                // n is the length of the matched prefix, so substr stays within the line. The
                // prefixes are tested on the untrimmed line, which means that an indented field is
                // passed over like an unknown one.
                auto value = [&](std::size_t n) { return std::string(trim(line.substr(n))); };
                if (text::istarts_with(line, "referer:")) {
                    open->referer = value(8);
                } else if (text::istarts_with(line, "cookie:")) {
                    open->cookie = value(7);
                } else if (text::istarts_with(line, "pd:")) {
                    open->post_data = value(3);
                } else if (text::istarts_with(line, "user-agent:")) {
                    open->user_agent = value(11);
                }
            }
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

// Tries the forms from the most certain to the least: binary signatures, EF2, the JSON export,
// then a search for links in plain text. A form that yields no records is not an error but falls
// through to the next, so a JSON file of another shape is still searched for links. Only the
// binary branch can return an error.
std::expected<ParsedList, std::string> parse_list(std::string_view name, std::string_view bytes,
                                                  bool known_utf8) {
    ParsedList out;
    auto ext = util::ext_of(name);
    // The leading bytes decide here, whatever the extension says: a ZIP container, a PDF or a
    // binary property list.
    bool binary = (bytes.size() >= 4 && bytes.starts_with("PK\x03\x04")) ||
                  (bytes.size() >= 5 && bytes.starts_with("%PDF-")) ||
                  (bytes.size() >= 6 && bytes.starts_with("bplist"));
    if (binary) {
        auto found = linkfile::links_in_bytes(name, bytes);
        if (!found) return std::unexpected(found.error());
        out.truncated = found->truncated();
        out.links = found->take();
        return out;
    }
    std::string storage;
    auto t = linkfile::decode_text(bytes, storage, known_utf8);

    // Under another extension the text must open with "<" and have a later line that starts with
    // ">". Markup can meet that too, but without bare "<" and ">" lines around an address
    // parse_ef2 returns no records and the search goes on below.
    if (ext == "ef2" || ext == "ief" ||
        (trim_leading(t).starts_with('<') && t.find("\n>") != std::string_view::npos)) {
        auto records = parse_ef2(t);
        if (!records.empty()) {
            // One template serves the whole list, so the headers come from the first record alone.
            // A value with a control character other than tab is dropped, and post data is not
            // carried over.
            out.templ.referer = header_value(records.front().referer);
            out.templ.cookies = header_value(records.front().cookie);
            out.templ.user_agent = header_value(records.front().user_agent);
            // Noted before the resize, after which the original count is gone.
            out.truncated = records.size() > kMaxLinks;
            records.resize(std::min(records.size(), kMaxLinks));
            out.links.reserve(records.size());
            for (auto& r : records) out.links.emplace_back(std::move(r.url), std::string());
            return out;
        }
    }
    if (ext == "json") {
        // Read in the codec's forms: an object, or the three-element array; items may leave out the
        // fields that are not needed for a link.
        auto read = common::json::read<JsonExport>(t);
        if (read && !read->downloads.empty()) {
            out.truncated = read->downloads.size() > kMaxLinks;
            read->downloads.resize(std::min(read->downloads.size(), kMaxLinks));
            out.links.reserve(read->downloads.size());
            for (auto& item : read->downloads) {
                out.links.emplace_back(std::move(item.url), std::move(item.description).value_or(""));
            }
            return out;
        }
    }
    linkfile::Links links;
    linkfile::links_in_text(ext, t, links);
    out.truncated = links.truncated();
    out.links = links.take();
    return out;
}

std::expected<ParsedList, LinkFileError> read_list_file(const fs::path& path) {
    auto name = file_name_of(path);
    auto unreadable = [&](int err) {
        return std::unexpected(
            link_file_error(name, "unreadable", "cannot read " + path.string() + ": " + system_error(err)));
    };
    auto too_large = [&] {
        return std::unexpected(link_file_error(name, "tooLarge", too_large_message(name)));
    };
    // A pipe, socket or device may keep a read waiting forever or never end it: only a file is read.
    auto not_a_file = [&] {
        return std::unexpected(
            link_file_error(name, "unreadable", "cannot read " + path.string() + ": not a regular file"));
    };
    struct stat st {};
    // Looked at before opening, so that a folder gets its own error and a device is not opened at
    // all. This follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0) return unreadable(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(link_file_error(name, "folder", name + " is a folder"));
    if (!S_ISREG(st.st_mode)) return not_a_file();
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return too_large();
    // Without waiting, and checked again once open: the name may have been given to a pipe meanwhile.
    common::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return unreadable(errno);
    // From here on st describes the file actually opened, and its size sets the first buffer.
    if (::fstat(fd.get(), &st) != 0) return unreadable(errno);
    if (!S_ISREG(st.st_mode)) return not_a_file();
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return too_large();
    // One byte past the limit is asked for, so that a file that grew since is noticed.
    std::string bytes;
    // Grown without zero-filling: every byte kept is read into it.
    auto grow = [&](std::size_t n) { bytes.resize_and_overwrite(n, [](char*, std::size_t m) { return m; }); };
    // With the spare byte, a file of unchanged size reaches its end inside this buffer: the last
    // read asks for that one byte and gets 0, with no growth needed.
    grow(static_cast<std::size_t>(st.st_size) + 1);
    prefer_huge_pages(bytes);
    std::size_t got = 0;
    // Each piece is checked for UTF-8 while it is still in the cache: a second pass over a list of 100 MiB
    // costs about as much as reading it. `checked` stops short of a sequence the next piece completes.
    std::size_t checked = 0;
    bool utf8_so_far = true;
    while (true) {
        // The buffer is full only when the file has grown since fstat. Once it already has the
        // limit plus one byte, reading stops and the check after the loop reports the file as too
        // large. Otherwise it doubles, with 4096 added so that tiny files grow quickly too: 101
        // bytes become 4298.
        if (got == bytes.size()) {
            if (bytes.size() > kMaxFileBytes) break;
            grow(std::min<std::size_t>(bytes.size() * 2 + 4096, kMaxFileBytes + 1));
        }
        const auto piece = std::min<std::size_t>(bytes.size() - got, kReadPiece);
        auto n = common::fs::retry([&] { return ::read(fd.get(), bytes.data() + got, piece); });
        if (n < 0) return unreadable(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (utf8_so_far) {
            // Checking resumes at the first byte not yet accepted. If a piece ends two bytes into
            // a three-byte character, checked stays two behind got, and the next round sees the
            // character complete.
            checked += utf8::valid_prefix(std::string_view(bytes).substr(checked, got - checked));
            // A UTF-8 sequence has at most four bytes, so an unfinished one leaves at most three
            // unchecked. Four or more mean an invalid byte, and no later piece is checked.
            utf8_so_far = got - checked < 4;
        }
    }
    if (got > kMaxFileBytes) return too_large();
    // Cuts off the part of the buffer that was never read into, before anything looks at the
    // contents.
    bytes.resize(got);
    fd.reset();
    // checked must also equal got, or a file that ends in the middle of a character would be
    // passed on as known UTF-8.
    auto parsed = parse_list(name, bytes, utf8_so_far && checked == got);
    if (!parsed) return std::unexpected(link_file_error(name, "unreadable", name + ": " + parsed.error()));
    return std::move(*parsed);
}

// The body is a four-byte length, a JSON array of that many bytes giving a name and size per file,
// and then the contents one after another in the same order. One bad entry fails the whole bundle,
// because the position of the files after it depends on its size.
std::expected<std::vector<DroppedFile>, std::string> unpack_dropped_files(std::string_view body) {
    auto fail = [] { return std::unexpected(std::string(kDroppedNotIntact)); };
    if (body.size() < 4) return fail();
    std::uint32_t length = 0;
    // The length is stored lowest byte first, so the loop starts from the last: 2C 01 00 00 gives
    // 300.
    for (int i = 3; i >= 0; --i)
        length = (length << 8) | static_cast<unsigned char>(body[static_cast<std::size_t>(i)]);
    // Subtracting from the size, known to be at least 4, avoids the wrap that adding 4 to a 32-bit
    // length near its maximum could cause.
    if (length > body.size() - 4) return fail();
    // The final false turns exceptions off; malformed JSON comes back as a discarded value, tested
    // next.
    auto list = nlohmann::json::parse(body.substr(4, length), nullptr, false);
    if (list.is_discarded() || !list.is_array()) return fail();
    std::vector<DroppedFile> out;
    std::size_t offset = 4 + static_cast<std::size_t>(length);
    for (const auto& entry : list) {
        if (!entry.is_object()) return fail();
        auto name = entry.find("name");
        auto size = entry.find("size");
        // The unsigned test also refuses negative and fractional sizes, which get would otherwise
        // convert.
        if (name == entry.end() || size == entry.end() || !name->is_string() || !size->is_number_unsigned()) {
            return fail();
        }
        auto n = size->get<std::uint64_t>();
        // offset never exceeds the size of body, so the subtraction cannot wrap, and a size close
        // to the 64-bit maximum is refused here.
        if (n > body.size() - offset) return fail();
        // The contents are passed on as a view into body, so body has to outlive the result.
        out.push_back(
            DroppedFile{name->get<std::string>(), body.substr(offset, static_cast<std::size_t>(n))});
        offset += static_cast<std::size_t>(n);
    }
    return out;
}

std::expected<ParsedList, LinkFileError> read_dropped(const DroppedFile& file) {
    if (file.bytes.size() > kMaxFileBytes) {
        return std::unexpected(link_file_error(file.name, "tooLarge", too_large_message(file.name)));
    }
    // Nothing has checked these bytes for UTF-8 yet, so unlike read_list_file this call makes no
    // claim about it.
    auto parsed = parse_list(file.name, file.bytes);
    if (!parsed)
        return std::unexpected(link_file_error(file.name, "unreadable", file.name + ": " + parsed.error()));
    return std::move(*parsed);
}

// ---- merging --------------------------------------------------------------------------------------------

void ImportMerge::add(std::expected<ParsedList, LinkFileError> file) {
    // Files that failed or held no links are counted as well.
    ++files_;
    if (!file) {
        errors_.push_back(std::move(file.error()));
        return;
    }
    if (file->truncated) truncated_ = true;
    // Such a file leaves the template alone, so it does not cost the one file with links its
    // headers.
    if (file->links.empty()) return;
    ++files_with_links_;
    // The first file with links hands over its template; a second one replaces it with an empty
    // request, since the headers of one file do not belong to the links of another.
    templ_ = templ_ ? AddRequest{} : std::move(file->templ);
    for (auto& [address, link_text] : file->links) {
        // Tested before the limit, so that a repeated address in a full list does not mark the
        // import as truncated. The first occurrence wins and keeps its link text.
        if (seen_.contains(address)) continue;
        if (links_.size() >= kMaxLinks) {
            truncated_ = true;
            break;
        }
        // Recorded before the move below, which takes the text out of address.
        seen_.insert(address);
        links_.emplace_back(std::move(address), std::move(link_text));
    }
}

AddRequest ImportMerge::templ() const {
    // Headers are given out only when exactly one file had links; otherwise the caller gets a
    // default request.
    return files_with_links_ == 1 && templ_ ? *templ_ : AddRequest{};
}

// Copies the counts and errors, so it can be called between additions without disturbing the
// merge.
ImportResult ImportMerge::result() const {
    ImportResult r;
    r.count = links_.size();
    r.files = files_;
    r.files_with_links = files_with_links_;
    r.errors = errors_;
    r.truncated = truncated_;
    return r;
}

}  // namespace jorv::core::importexport
