// Opening and closing a player on a download: the session, the switch to play order, and the files that
// were kept only for the player.
#include <filesystem>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "common/utf8.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/play.hpp"
#include "core/manager/inner.hpp"
#include "core/play/hub.hpp"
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

std::expected<void, std::string> PlayHub::open_session(Inner& inner, std::uint64_t id) {
    auto rec = inner.record(id);
    if (!rec) return std::unexpected("no such download");
    open(id);
    auto live = inner.run_of(id);
    with_ready(id, [](ReadyCheck& c) { c.announced = true; });
    if (rec->status == DownloadStatus::Completed && !live) return {};

    inner.set_play_order(id);
    if (!live) {
        inner.start({id});
        return {};
    }
    live->playback->set_active();
    live->playback->wake();
    live->play_handle->player_open.store(true, std::memory_order_release);
    if (rec->kind == Kind::Site && !rec->play_while_downloading &&
        live->progress().phase != DownloadStatus::Processing) {
        inner.spawn_task(restart_for_play(inner.shared_from_this(), id));
    }
    return {};
}

void PlayHub::close_session(Inner& inner, std::uint64_t id) {
    auto session = take(id);
    if (!session) return;
    session->close.cancel();
    if (session->remux) session->remux->cancel.cancel();
    auto live = inner.run_of(id);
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

namespace play {

PlayHub& hub(const Inner& inner) {
    return dynamic_cast<PlayHub&>(inner.play());
}

std::shared_ptr<PlayHandle> play_handle(const Inner& inner, std::uint64_t id) {
    if (auto live = inner.run_of(id)) return live->play_handle;
    return hub(inner).session_handle(id);
}

}  // namespace play

}  // namespace jorv::core
