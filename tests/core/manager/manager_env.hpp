#pragma once
// A data folder, a downloads folder and a runtime for manager tests, with records put into the store
// before the manager starts, and a collector of the manager's events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "core/manager/manager.hpp"
#include "core/manager/media_seam.hpp"
#include "core/rt.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/store/store.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/records.hpp"
#include "tests/support/wait.hpp"

namespace jorv::core::testing {

namespace fs = std::filesystem;

// The relay as the manager sees it, keeping what it was told.
class FakeRelay final : public RelayLink {
  public:
    void serve(std::shared_ptr<Inner>) override { served.fetch_add(1); }
    void push_config(const Settings&) override { pushes.fetch_add(1); }
    bool set_ui_language(std::string_view code) override {
        std::lock_guard lock(mutex);
        if (language == code) return false;
        language = code;
        return true;
    }
    void set_paused(bool on) override { paused.store(on); }
    std::vector<ConnectionStatus> connected() const override { return {}; }

    std::atomic<int> served{0};
    std::atomic<int> pushes{0};
    std::atomic<bool> paused{false};
    std::mutex mutex;
    std::optional<std::string> language;
};

class ManagerEnv {
  public:
    ManagerEnv() {
        data = dir.path() / "data";
        downloads = dir.path() / "downloads";
        fs::create_directories(downloads);
        runtime = rt::Runtime::create(4, 2);
        guard.emplace(runtime);
    }
    ~ManagerEnv() {
        guard.reset();
        runtime->shutdown();
    }

    // Settings of a test: everything saved into the downloads folder, no proxy, quick retries.
    Settings settings() const {
        Settings s;
        s.default_save_dir = downloads.string();
        s.categories = settings::default_categories(downloads.string(), false);
        s.proxy.mode = "none";
        s.retry_delay_secs = 1;
        s.timeout_secs = 10;
        s.max_retries = 3;
        s.normalize();
        return s;
    }

    // Opens the store of the data folder for a moment (the manager must not be running).
    void with_store(const std::function<void(Store&)>& f) {
        fs::create_directories(data);
        auto store = Store::open(data / "jorv.db");
        if (!store) throw std::runtime_error(store.error());
        f(**store);
    }
    void seed_settings(const Settings& s) {
        with_store([&](Store& st) { st.set_kv("settings", common::json::write(s)); });
    }
    void seed(const DownloadRecord& rec) {
        with_store([&](Store& st) { st.save_download(rec); });
    }

    DownloadRecord download(std::uint64_t id, std::string url, std::string name) const {
        return jorv::tests::sample_download(id, std::move(url), downloads, std::move(name));
    }

    ManagerOptions options() {
        ManagerOptions o;
        o.data_dir = data;
        o.version = "1.0.0";
        o.secrets = secrets;
        o.time = time;
        o.power = power;
        o.relay = relay;
        o.play = play;
        o.media = media;
        return o;
    }

    Manager start() {
        auto m = Manager::create(options());
        if (!m) throw std::runtime_error(m.error().text);
        return std::move(*m);
    }

    jorv::tests::Sandbox dir;
    fs::path data;
    fs::path downloads;
    std::shared_ptr<rt::Runtime> runtime;
    std::optional<rt::EnterGuard> guard;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<TimeSource> time;
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
    // None: the manager opens no player sessions; the player's tests install theirs.
    std::shared_ptr<PlayLink> play;
    // Stream and site downloads: media's side, given by the tests that run them.
    std::shared_ptr<MediaSeam> media;
    PowerRunner power = [](WhenDoneAction, bool) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no power actions in tests"));
    };
};

// Drains a manager's events on a thread of its own and keeps them for the test to look at.
// On a full data disk: adds downloads until a save has to be kept (the journal may hold some room of its
// own). Whether saving is failing then, and every add was answered.
inline bool add_until_saving_fails(Inner& inner) {
    for (int n = 0; n < 3000 && !inner.store().save_state().failing; ++n) {
        AddRequest req;
        req.url = "http://127.0.0.1:9/file-" + std::to_string(n) + ".bin";
        if (!inner.add(req)) return false;
    }
    return inner.store().save_state().failing;
}

class EventLog {
  public:
    explicit EventLog(EventReceiver rx) : rx_(std::move(rx)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                auto e = rx_.recv_for(std::chrono::milliseconds(20));
                if (!e) continue;
                {
                    std::lock_guard lock(mutex_);
                    events_.push_back(std::move(*e));
                }
                changed_.notify_all();
            }
        });
    }
    ~EventLog() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    std::vector<CoreEvent> snapshot() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until the events seen so far satisfy `pred`.
    bool wait(const std::function<bool(const std::vector<CoreEvent>&)>& pred,
              std::chrono::milliseconds max = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, max, [&] { return pred(events_); });
    }
    template <class K>
    std::vector<K> all() const {
        std::vector<K> out;
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            if (auto* k = e.get<K>()) out.push_back(*k);
        }
        return out;
    }
    template <class K>
    bool wait_count(std::size_t n, std::chrono::milliseconds max = std::chrono::seconds(30)) {
        return wait(
            [n](const std::vector<CoreEvent>& es) {
                std::size_t c = 0;
                for (const auto& e : es) c += e.is<K>() ? 1 : 0;
                return c >= n;
            },
            max);
    }

  private:
    EventReceiver rx_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CoreEvent> events_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// No secret is stored: a client made for a test reaches its server without a proxy login.
class NoSecrets final : public SecretLookup {
  public:
    std::optional<std::string> secret(std::string_view) const override { return std::nullopt; }
};

// A concept's tasks on the test's runtime and clock, kept so that the test sees them end when it closes.
template <class Host>
class TestTasks : public Host {
  public:
    TestTasks(std::shared_ptr<rt::Runtime> runtime, std::shared_ptr<TimeSource> clock)
        : runtime_(std::move(runtime)), clock_(std::move(clock)) {}
    TimeSource& time() override { return *clock_; }
    const rt::CancelToken& closing() override { return token_; }
    void spawn(AsyncOp<void> task) override {
        std::lock_guard lock(tasks_mutex_);
        tasks_.push_back(rt::launch(*runtime_, std::move(task)));
    }
    std::size_t spawned() {
        std::lock_guard lock(tasks_mutex_);
        return tasks_.size();
    }
    // Closes; true when every task ended within `max`.
    bool close(std::chrono::milliseconds max = std::chrono::seconds(10)) {
        token_.cancel();
        std::lock_guard lock(tasks_mutex_);
        for (auto& t : tasks_) {
            if (t.wait_for(max) != std::future_status::ready) return false;
        }
        return true;
    }

  private:
    std::shared_ptr<rt::Runtime> runtime_;
    std::shared_ptr<TimeSource> clock_;
    rt::CancelToken token_;
    std::mutex tasks_mutex_;
    std::vector<std::future<void>> tasks_;
};

using jorv::tests::eventually;

}  // namespace jorv::core::testing
