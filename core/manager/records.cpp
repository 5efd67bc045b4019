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
    Filed f{hash(rec->url), path_hash(saved_at(*rec)), std::nullopt};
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
