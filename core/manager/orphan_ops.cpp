// Leftover part files in the download folders that no download owns, and their deletion.
#include <unordered_set>

#include "core/manager/records.hpp"

namespace jorv::core {

namespace fs = std::filesystem;

std::vector<orphans::Found> Inner::orphan_candidates() {
    std::vector<fs::path> owned_paths;
    {
        std::lock_guard lock(records_->mutex);
        for (const auto& [id, slot] : records_->slots) {
            const auto& r = slot.record;
            // A recorded temp path stays owned whatever the download's status.
            if (r.temp_path) owned_paths.emplace_back(*r.temp_path);
            // A completed download with no run gives up its derived part names, so leftovers
            // beside it can be listed. For a.zip in /d the names are /d/a.zip.jorvpart and
            // /d/a.zip.jorvpart.d.
            if (r.status != DownloadStatus::Completed || slot.run) {
                auto final_path = (fs::path(r.save_dir) / r.file_name).string();
                owned_paths.emplace_back(final_path + ".jorvpart");
                owned_paths.emplace_back(final_path + ".jorvpart.d");
            }
        }
    }
    // Resolved on disk only after the lock is let go.
    std::unordered_set<std::string> owned;
    for (const auto& p : owned_paths) owned.insert(orphans::canonical(p).string());
    auto settings = this->settings();
    std::vector<fs::path> folders;
    // Only the default folder and the category folders are scanned; leftovers in a folder chosen
    // for a single download are not found.
    if (!settings.default_save_dir.empty()) folders.emplace_back(settings.default_save_dir);
    for (const auto& c : settings.categories) {
        if (!c.save_dir.empty()) folders.emplace_back(c.save_dir);
    }
    std::vector<orphans::Found> out;
    for (auto& found : orphans::scan(folders)) {
        // Both sides must go through the same canonical form, or an owned file spelled differently
        // would be listed as unused.
        if (!owned.contains(orphans::canonical(found.path).string())) out.push_back(std::move(found));
    }
    return out;
}

std::vector<OrphanPart> Inner::find_orphan_parts() {
    std::vector<OrphanPart> out;
    for (const auto& c : orphan_candidates()) out.push_back(orphans::describe(c));
    // Largest first, with equal sizes ordered by path.
    std::sort(out.begin(), out.end(), [](const OrphanPart& a, const OrphanPart& b) {
        if (a.size != b.size) return a.size > b.size;
        return a.path < b.path;
    });
    return out;
}

std::size_t Inner::delete_orphan_parts(const std::vector<std::string>& paths) {
    // Ownership is worked out again here, so a path from an earlier list that a download has since
    // claimed is refused. The caller's text only selects among these entries.
    auto fresh = orphan_candidates();
    std::size_t count = 0;
    for (const auto& text : paths) {
        auto entry = orphans::find_entry(fresh, text);
        if (!entry) {
            manager_log().warn("not deleting {}: not an unused partial file", text);
            continue;
        }
        if (auto removed = orphans::remove_entry(*entry); removed) {
            ++count;
        } else {
            // A failed removal is logged and left out of the count, and the remaining paths are
            // still tried.
            manager_log().warn("cannot delete {}: {}", orphans::display(entry->path), removed.error());
        }
    }
    return count;
}

}  // namespace jorv::core
