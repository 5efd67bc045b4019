#pragma once
// Link-list files: the three export forms (plain text, EF2, the JSON export), the reading of one list file
// or dropped file into links, the dropped-files bundle, and the merging of one import's files into one
// list. Pure except read_list_file and write_file, which touch the disk.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json_record.hpp"
#include "core/model.hpp"
#include "core/requests.hpp"
#include "core/views.hpp"

namespace jorv::core::importexport {

// The largest list file or dropped file read (the messages say "100 MB").
inline constexpr std::uint64_t kMaxFileBytes = 104'857'600;
inline constexpr std::size_t kMaxLinks = 50'000;
inline constexpr std::string_view kDroppedNotIntact = "the dropped files did not arrive intact";

struct Ef2Record {
    std::string url;
    std::optional<std::string> referer;
    std::optional<std::string> cookie;
    std::optional<std::string> post_data;
    std::optional<std::string> user_agent;
};

struct JsonItem {
    std::string url;
    std::string file_name;
    std::string save_dir;
    std::optional<std::string> referer;
    // Always written; an export written elsewhere may leave them out.
    std::optional<std::string> description;
    std::optional<std::string> category;
    std::optional<std::uint64_t> size;
    std::optional<bool> completed;
};

struct JsonExport {
    std::string app;
    std::uint32_t version = 0;
    std::vector<JsonItem> downloads;
};

using Link = std::pair<std::string, std::string>;  // address, link text

struct ParsedList {
    AddRequest templ;  // referrer, cookies and user agent of an EF2 list's first record
    std::vector<Link> links;
    bool truncated = false;
};

struct DroppedFile {
    std::string name;
    std::string_view bytes;  // inside the bundle
};

LinkFileError link_file_error(std::string name, std::string kind, std::string message);

// ---- export -------------------------------------------------------------------------------------------

std::string write_ef2(std::span<const DownloadRecord> records);
std::vector<JsonItem> json_items_of(std::span<const DownloadRecord> records);
std::string write_json(std::span<const DownloadRecord> records);
// The file's bytes for a format text: "ef2", "json", anything else plain text.
std::string export_bytes(std::span<const DownloadRecord> records, std::string_view format);
// Replaces the file at `path` with `bytes` through a private temporary file beside it, so that a failed
// write leaves the earlier file as it was. "cannot write {path}: {error}".
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

// ---- import -------------------------------------------------------------------------------------------

std::vector<Ef2Record> parse_ef2(std::string_view text);
// One file's bytes recognised and read; the error is the binary reader's text. `known_utf8` as for
// linkfile::decode_text.
std::expected<ParsedList, std::string> parse_list(std::string_view name, std::string_view bytes,
                                                  bool known_utf8 = false);
std::expected<ParsedList, LinkFileError> read_list_file(const std::filesystem::path& path);
// The files of a bundle, their bytes left where they lie; kDroppedNotIntact when it is malformed.
std::expected<std::vector<DroppedFile>, std::string> unpack_dropped_files(std::string_view body);
std::expected<ParsedList, LinkFileError> read_dropped(const DroppedFile& file);

// The files of one import gathered into one list: each address once, at most kMaxLinks.
class ImportMerge {
  public:
    void add(std::expected<ParsedList, LinkFileError> file);
    // The links taken and the template of the list to make from them.
    std::vector<Link>& links() { return links_; }
    AddRequest templ() const;
    // The result without the list's id.
    ImportResult result() const;

  private:
    std::vector<Link> links_;
    std::unordered_set<std::string> seen_;
    std::optional<AddRequest> templ_;
    std::uint64_t files_ = 0, files_with_links_ = 0;
    std::vector<LinkFileError> errors_;
    bool truncated_ = false;
};

}  // namespace jorv::core::importexport

namespace jorv::common::json {

template <>
struct Record<core::importexport::JsonItem> {
    using T = core::importexport::JsonItem;
    static constexpr std::string_view name = "JsonItem";
    static constexpr bool has_default = false;
    static constexpr auto fields = Fields{
        field("url", &T::url),         field("fileName", &T::file_name),      field("saveDir", &T::save_dir),
        field("referer", &T::referer), field("description", &T::description), field("category", &T::category),
        field("size", &T::size),       field("completed", &T::completed)};
};

template <>
struct Record<core::importexport::JsonExport> {
    using T = core::importexport::JsonExport;
    static constexpr std::string_view name = "JsonExport";
    static constexpr bool has_default = false;
    static constexpr auto fields =
        Fields{field("app", &T::app), field("version", &T::version), field("downloads", &T::downloads)};
};

}  // namespace jorv::common::json
