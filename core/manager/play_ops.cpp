// Opening and closing a player on a download: the session, the switch to play order, and the files that
// were kept only for the player.
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "common/utf8.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/play.hpp"
#include "core/manager/inner.hpp"
#include "core/manager/records.hpp"
#include "core/play/remux_run.hpp"
#include "core/rt.hpp"

namespace jorv::core {

namespace {

// A site download picks its output when its run starts, so a run begun without play order is replaced.
Task<void> restart_for_play(std::shared_ptr<Inner> inner, std::uint64_t id) {
    inner->pause({id});
    co_await inner->wait_stopped(id);
    inner->start({id});
}

}  // namespace

std::expected<void, std::string> Inner::play_open(std::uint64_t id) {
    auto rec = record(id);
    if (!rec) return std::unexpected("no such download");
    play_->open(id);
    std::shared_ptr<Live> live;
    {
        std::lock_guard lock(records_->mutex);
        if (auto* slot = records_->find(id)) live = slot->run;
    }
    play_->with_ready(id, [](ReadyCheck& c) { c.announced = true; });
    if (rec->status == DownloadStatus::Completed && !live) return {};

    std::optional<DownloadRecord> changed;
    {
        std::lock_guard lock(records_->mutex);
        if (auto* slot = records_->find(id)) {
            slot->record.play_while_downloading = true;
            mark_changed(id);
            changed = slot->record;
        }
    }
    if (changed) store_->save_download(*changed);
    if (!live) {
        start({id});
        return {};
    }
    live->playback->set_active();
    live->playback->wake();
    live->play_handle->player_open.store(true, std::memory_order_release);
    if (rec->kind == Kind::Site && !rec->play_while_downloading &&
        live->progress().phase != DownloadStatus::Processing) {
        spawn_task(restart_for_play(shared_from_this(), id));
    }
    return {};
}

void Inner::play_close(std::uint64_t id) {
    auto session = play_->take(id);
    if (!session) return;
    session->close.cancel();
    if (session->remux) session->remux->cancel.cancel();
    std::shared_ptr<Live> live;
    {
        std::lock_guard lock(records_->mutex);
        if (auto* slot = records_->find(id)) live = slot->run;
    }
    std::vector<std::shared_ptr<PlayHandle>> handles;
    if (session->handle) handles.push_back(session->handle);
    if (live) {
        live->playback->clear_readers();
        live->play_handle->player_open.store(false, std::memory_order_release);
        handles.push_back(live->play_handle);
    }
    for (const auto& h : handles) {
        auto left = h->take_left_behind();
        if (!left || !common::utf8::lossy(left->string()).ends_with(".jorvpart.d")) continue;
        // Only a real folder; the removal never holds up the window's close.
        std::thread([dir = *left] {
            std::error_code ec;
            if (std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec)))
                std::filesystem::remove_all(dir, ec);
        }).detach();
    }
}

std::optional<Inner::PlaySnapshot> Inner::play_snapshot(std::uint64_t id) const {
    std::lock_guard lock(records_->mutex);
    auto* slot = records_->find(id);
    if (!slot) return std::nullopt;
    return PlaySnapshot{record_view(*slot), slot->record, slot->run};
}

std::shared_ptr<PlayHandle> Inner::play_handle(std::uint64_t id) const {
    {
        std::lock_guard lock(records_->mutex);
        if (auto* slot = records_->find(id); slot && slot->run) return slot->run->play_handle;
    }
    return play_->session_handle(id);
}

}  // namespace jorv::core
