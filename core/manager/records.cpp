#include "core/manager/records.hpp"

namespace jorv::core {

namespace fs = std::filesystem;

namespace {

fs::path saved_at(const DownloadRecord& rec) {
    return fs::path(rec.save_dir) / rec.file_name;
}

void drop(std::unordered_multimap<std::size_t, std::uint64_t>& map, std::size_t key, std::uint64_t id) {
    auto [from, to] = map.equal_range(key);
    for (auto it = from; it != to; ++it) {
        if (it->second == id) {
            map.erase(it);
            return;
        }
    }
}

// RecordIndex::path_hash(path(dir) / name) from the texts themselves: every record is filed at start-up, and
// building the path costs several allocations.
std::size_t saved_path_hash(std::string_view dir, std::string_view name) {
    std::string key;
    key.reserve(dir.size() + name.size() + 16);
    bool first = true;
    // The components as the path's iterator gives them: the root, then the names between separators.
    auto add = [&](std::string_view text) {
        if (first && text.starts_with('/')) {
            key += '/';
            key += '\0';
            first = false;
        }
        while (!text.empty()) {
            auto slash = text.find('/');
            auto part = text.substr(0, slash);
            text.remove_prefix(slash == std::string_view::npos ? text.size() : slash + 1);
            if (part.empty() || (part == "." && !first)) continue;
            key += part;
            key += '\0';
            first = false;
        }
    };
    // As path's operator/: an absolute name replaces the folder.
    if (!name.starts_with('/')) add(dir);
    add(name);
    return std::hash<std::string>{}(key);
}

}  // namespace

std::size_t RecordIndex::path_hash(const fs::path& path) {
    // The components util::same_path compares: empty ones and "." after the first do not count.
    std::string key;
    bool first = true;
    for (const auto& part : path) {
        if (part.empty() || (part == "." && !first)) continue;
        key += part.native();
        key += '\0';
        first = false;
    }
    return std::hash<std::string>{}(key);
}

void RecordIndex::put(std::uint64_t id, const DownloadRecord* rec) {
    if (auto it = filed_.find(id); it != filed_.end()) {
        drop(by_url_, it->second.url, id);
        if (it->second.final_url) drop(by_url_, *it->second.final_url, id);
        drop(by_path_, it->second.path, id);
        filed_.erase(it);
    }
    if (!rec) return;
    std::hash<std::string_view> hash;
    Filed f{hash(rec->url), saved_path_hash(rec->save_dir, rec->file_name), std::nullopt};
    if (rec->final_url && *rec->final_url != rec->url) f.final_url = hash(*rec->final_url);
    by_url_.emplace(f.url, id);
    if (f.final_url) by_url_.emplace(*f.final_url, id);
    by_path_.emplace(f.path, id);
    filed_.emplace(id, f);
}

void RecordIndex::clear() {
    filed_.clear();
    by_url_.clear();
    by_path_.clear();
}

// Filing a whole list into tables that grow as it goes rehashes each of them many times over.
void RecordIndex::reserve(std::size_t records) {
    filed_.reserve(records);
    by_url_.reserve(records);
    by_path_.reserve(records);
}

std::optional<std::uint64_t> Records::find_by_url(std::string_view url) const {
    std::optional<std::uint64_t> found;
    index.each_by_url(url, [&](std::uint64_t id) {
        if (found && *found < id) return;
        const auto* slot = find(id);
        if (slot && (slot->record.url == url || (slot->record.final_url && *slot->record.final_url == url)))
            found = id;
    });
    return found;
}

bool Records::path_taken(std::optional<std::uint64_t> own, const fs::path& path) const {
    bool taken = false;
    index.each_by_path(path, [&](std::uint64_t id) {
        if (taken || (own && id == *own)) return;
        const auto* slot = find(id);
        if (!slot || slot->record.status == DownloadStatus::Completed) return;
        auto p = saved_at(slot->record);
        taken = p == path || util::same_path(p, path);
    });
    return taken;
}

}  // namespace jorv::core
