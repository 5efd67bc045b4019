#pragma once
// A download record as the adding plan leaves an ordinary one, for tests that seed a store.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/model.hpp"

namespace jorv::tests {

inline core::DownloadRecord sample_download(std::uint64_t id, std::string url,
                                            const std::filesystem::path& dir, std::string name,
                                            std::int64_t added_at = 1) {
    core::DownloadRecord r;
    r.id = id;
    r.url = std::move(url);
    r.file_name = std::move(name);
    r.save_dir = dir.string();
    r.category = "general";
    r.max_connections = 4;
    r.added_at = added_at;
    return r;
}

}  // namespace jorv::tests
