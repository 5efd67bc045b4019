/*
 * Statistics are built from the two flags alone, and a folder counts as used once it holds jorv.db
 * or backups, so ask before the store opens there.
 */
#include "core/manager/neighbours.hpp"

namespace jorv::core {

std::unique_ptr<Stats> Stats::open(const std::filesystem::path&, bool enabled, bool used_before) {
    return std::make_unique<Stats>(enabled, used_before);
}

bool stats::used_before(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::exists(folder / "jorv.db", ec) || std::filesystem::exists(folder / "backups", ec);
}

}  // namespace jorv::core
