// Link-list files: exporting the download list, and importing files into one pending link list.
#include <algorithm>

#include "core/adds/importexport.hpp"
#include "core/manager/records.hpp"

namespace jorv::core {

namespace ie = importexport;

std::expected<std::uint64_t, std::string> Inner::export_list(const std::string& path, std::string_view format,
                                                             const std::vector<std::uint64_t>& ids) {
    // Holds copies, so the records may change or go once the lock is released.
    std::vector<DownloadRecord> chosen;
    {
        std::lock_guard lock(records_->mutex);
        // No ids means the whole list.
        if (ids.empty()) {
            chosen.reserve(records_->slots.size());
            for (const auto& [id, slot] : records_->slots) chosen.push_back(slot.record);
        } else {
            // Sorting brings duplicates together so that each record is exported once, in id
            // order: 7, 3, 7 gives 3, 7. Ids no longer in the list are skipped and not counted in
            // the result.
            auto wanted = ids;
            std::sort(wanted.begin(), wanted.end());
            wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
            for (auto id : wanted) {
                if (const auto* slot = records_->find(id)) chosen.push_back(slot->record);
            }
        }
    }
    // Formatting and writing happen with no lock held.
    auto written = ie::write_file(path, ie::export_bytes(chosen, format));
    if (!written) return std::unexpected(written.error());
    return chosen.size();
}

namespace {

// A pending list is made only when links were found; otherwise the result goes back without a new
// list's id.
ImportResult finish_import(Inner& inner, ie::ImportMerge& merge) {
    auto result = merge.result();
    if (!merge.links().empty()) {
        result.pending_links_id =
            inner.pending().new_pending_links(merge.links(), LinksSource::Import, merge.templ());
    }
    return result;
}

}  // namespace

// All paths feed one merge, so several files still end up in a single pending list.
ImportResult Inner::import_link_files(const std::vector<std::string>& paths) {
    ie::ImportMerge merge;
    for (const auto& path : paths) merge.add(ie::read_list_file(path));
    return finish_import(*this, merge);
}

std::expected<ListImport, std::string> Inner::import_list(const std::string& path) {
    auto result = import_link_files({path});
    // Fails only when nothing at all was imported, and then with the first error alone; if some
    // links were found, errors beside them are not passed on.
    if (result.count == 0 && !result.errors.empty()) return std::unexpected(result.errors.front().message);
    return ListImport{result.pending_links_id, result.count};
}

std::expected<ImportResult, std::string> Inner::import_dropped_files(std::string_view body) {
    auto files = ie::unpack_dropped_files(body);
    // A body that cannot be unpacked refuses the whole drop before anything is merged.
    if (!files) return std::unexpected(files.error());
    ie::ImportMerge merge;
    for (const auto& file : *files) merge.add(ie::read_dropped(file));
    return finish_import(*this, merge);
}

}  // namespace jorv::core
