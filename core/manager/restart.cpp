// The list of running work saved before an update restart and resumed at the next start, and the
// resume of the work a service lock paused.
#include "common/json.hpp"
#include "core/manager/records.hpp"

namespace jorv::core {

namespace {

void store_list(Store& store, std::string_view key, const ResumeList& list) {
    store.set_kv(key, common::json::write(list));
}

}  // namespace

// An absent entry and one that does not parse both give an empty list, so callers need only test
// for emptiness.
ResumeList Inner::load_resume_list(std::string_view key) {
    auto text = store_->get_kv(key);
    if (!text) return {};
    auto read = common::json::read<ResumeList>(*text);
    if (!read) return {};
    return std::move(*read);
}

void Inner::shutdown_for_restart() {
    ResumeList list;
    {
        std::lock_guard lock(records_->mutex);
        for (const auto& [id, slot] : records_->slots) {
            // A download run by a queue is left out: its queue is listed instead and starts it
            // again.
            if (slot.run && !slot.run_queue) list.downloads.push_back(id);
        }
        for (const auto& q : records_->queues) {
            if (q.queue.running) list.queues.push_back(q.queue.id);
        }
    }
    // Saved before the shutdown, while the slots still show what runs. An empty list is written
    // too, so none from an earlier restart survives.
    store_list(*store_, "restart_resume", list);
    manager_log().info("restart: stopping {} download(s), {} queue(s) to resume after the restart",
                       list.downloads.size(), list.queues.size());
    shutdown();
}

void Inner::resume_after_restart() {
    auto list = load_resume_list("restart_resume");
    if (list.downloads.empty() && list.queues.empty()) return;
    // Under a service lock nothing starts; the list joins what the lock already holds back. Saved
    // downloads 3 and 5 with 5 and 8 here become 3, 5 and 8.
    if (service_locked()) {
        auto saved = load_resume_list("remote_status_resume");
        for (auto id : list.downloads) {
            if (std::find(saved.downloads.begin(), saved.downloads.end(), id) == saved.downloads.end()) {
                saved.downloads.push_back(id);
            }
        }
        for (const auto& q : list.queues) {
            if (std::find(saved.queues.begin(), saved.queues.end(), q) == saved.queues.end())
                saved.queues.push_back(q);
        }
        // The merged list is stored before the restart list is emptied: a kill in between leaves
        // ids in both, and the next merge drops the duplicates.
        store_list(*store_, "remote_status_resume", saved);
        store_->set_kv("restart_resume", "{}");
        return;
    }
    auto kept = resume_list(list, "restart");
    store_list(*store_, "restart_resume", kept);
}

ResumeList Inner::resume_list(const ResumeList& list, std::string_view label) {
    ResumeList kept;
    std::size_t resumed = 0;
    auto batch = together(list.downloads.size());
    for (auto id : list.downloads) {
        auto rec = record(id);
        if (!rec) continue;
        // Deleted downloads and those in any other state, such as completed, leave the list for
        // good: they are neither started nor kept.
        if (rec->status != DownloadStatus::Stopped && rec->status != DownloadStatus::Failed) continue;
        (void)start_in({id}, batch);
        bool running;
        {
            std::lock_guard lock(records_->mutex);
            auto* slot = records_->find(id);
            // The slot, not the result of the start, decides: a download without a run stays in
            // the list for a later try.
            running = slot && slot->run;
        }
        if (running)
            ++resumed;
        else
            kept.downloads.push_back(id);
    }
    for (const auto& q : list.queues) start_queue(q);
    manager_log().info("{}: resumed {} download(s), {} queue(s); {} download(s), {} queue(s) kept for later",
                       label, resumed, list.queues.size(), kept.downloads.size(), kept.queues.size());
    return kept;
}

void Inner::resume_running_queues() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(records_->mutex);
        for (const auto& q : records_->queues) {
            if (q.queue.start_on_launch) ids.push_back(q.queue.id);
        }
    }
    for (const auto& id : ids) {
        // Asked anew for each queue, so a lock that engages midway holds back the remaining ones.
        if (service_locked()) {
            auto saved = load_resume_list("remote_status_resume");
            if (std::find(saved.queues.begin(), saved.queues.end(), id) == saved.queues.end()) {
                saved.queues.push_back(id);
                store_list(*store_, "remote_status_resume", saved);
            }
        } else {
            manager_log().info("starting queue {} on launch", id);
            start_queue(id);
        }
    }
}

void Inner::spawn_status_resume() {
    auto list = load_resume_list("remote_status_resume");
    if (list.downloads.empty() && list.queues.empty()) return;
    spawn_task(status_resume(std::move(list)));
}

Task<void> Inner::status_resume(ResumeList list) {
    // Keeps the engine alive across the waits below.
    auto self = shared_from_this();
    // A paused run may still be ending. Until its record says stopped, resume_list would skip it
    // and drop it from the saved list.
    for (auto id : list.downloads) co_await wait_stopped(id);
    // The lock may have returned during the waits; leaving here keeps the stored list whole for
    // the next resume.
    if (service_locked() || closing_->cancelled()) co_return;
    auto kept = resume_list(list, "remote status");
    store_list(*store_, "remote_status_resume", kept);
}

}  // namespace jorv::core
