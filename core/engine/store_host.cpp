/*
 * Turns what the engine reports about a running download into saved state. on_first_response,
 * checkpoint and finish change the one shared record under the mutex, copy it there and write the
 * copy after the lock is released, so record() does not wait for the store. The first response
 * also settles the part path given back to the engine; checkpoints save the record with the
 * current segment rows, and finish saves the closing status.
 */
#include "core/engine/store_host.hpp"

#include "core/engine/policy.hpp"
#include "core/filename.hpp"
#include "core/store/store.hpp"

namespace jorv::core::engine {

StoreHost::StoreHost(std::shared_ptr<Store> store, DownloadRecord rec, std::uint64_t rate)
    : store_(std::move(store)), rec_(std::move(rec)), limiter_(rate) {}

std::expected<std::filesystem::path, Failure> StoreHost::on_first_response(std::uint64_t,
                                                                           const FirstResponse& first,
                                                                           const SegTable& fresh) {
    auto part = util::part_path(std::filesystem::path(rec_.save_dir) / rec_.file_name);
    DownloadRecord copy;
    {
        std::lock_guard lock(mutex_);
        take_first_response(rec_, first, part);
        copy = rec_;
    }
    // One transaction: the new validators never meet the rows of an older version.
    auto rows = fresh.to_stored();
    // Uses the copy, since rec_ may change again once the lock is gone.
    store_->save_progress(copy, rows);
    return part;
}

void StoreHost::checkpoint(std::uint64_t, std::optional<std::uint64_t> total, const SegTable& table) {
    DownloadRecord copy;
    {
        std::lock_guard lock(mutex_);
        take_checkpoint(rec_, total, table);
        copy = rec_;
    }
    auto rows = table.to_stored();
    store_->save_progress(copy, rows);
}

DownloadRecord StoreHost::record() const {
    std::lock_guard lock(mutex_);
    return rec_;
}

void StoreHost::finish(DownloadStatus status, std::optional<Failure> error) {
    DownloadRecord copy;
    {
        std::lock_guard lock(mutex_);
        rec_.status = status;
        set_failure(rec_, std::move(error));
        copy = rec_;
    }
    // The record goes alone: no segment table reaches this call.
    store_->save_download(copy);
}

}  // namespace jorv::core::engine
