#pragma once
// The handle the shell gets once at start-up: the engine object and the receiving end of its events.
#include <expected>
#include <memory>
#include <string>

#include "core/manager/events.hpp"
#include "core/manager/inner.hpp"
#include "core/manager/options.hpp"

namespace jorv::core {

struct ManagerError {
    enum class Kind { AlreadyRunning, Io, Store, NoRuntime };
    Kind kind = Kind::Io;
    std::string text;

    bool already_running() const { return kind == Kind::AlreadyRunning; }
};

inline constexpr std::string_view kAlreadyRunningText = "Jorv is already running";

// The first half of the engine's start: the data folder held, the store open and checked, the settings
// read. What a window needs before the list is loaded (its frame, the theme) can be read from it.
class ManagerOpening {
  public:
    ManagerOpening(ManagerOpening&&) noexcept;
    ManagerOpening& operator=(ManagerOpening&&) noexcept;
    ~ManagerOpening();

    const Settings& settings() const;
    const std::shared_ptr<Store>& store() const;

  private:
    friend class Manager;
    struct State;
    explicit ManagerOpening(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class Manager {
  public:
    // Starts the engine on the data folder: open, then load. Called inside the async runtime's context
    // (its runtime runs every task of the engine). Fails with AlreadyRunning when another engine holds
    // jorv.lock.
    static std::expected<Manager, ManagerError> create(ManagerOptions options);
    // The first half alone; the same context and failures.
    static std::expected<ManagerOpening, ManagerError> open(ManagerOptions options);
    // The second half: the downloads and queues loaded, the engine's tasks started. Any thread; its
    // tasks run on the runtime the opening was made in.
    static Manager load(ManagerOpening opening);

    Manager(Manager&&) noexcept = default;
    Manager& operator=(Manager&&) noexcept;
    ~Manager();

    const std::shared_ptr<Inner>& inner() const { return inner_; }
    // The event receiver, handed over once.
    EventReceiver take_events() { return std::move(events_); }

    // Stops the engine: loops end, runs are cancelled and awaited, and jorv.lock is let go, so that a
    // manager can be started on the same folder again. Idempotent; not from a runtime thread.
    void close();

  private:
    Manager(std::shared_ptr<Inner> inner, EventReceiver events)
        : inner_(std::move(inner)), events_(std::move(events)) {}
    std::shared_ptr<Inner> inner_;
    EventReceiver events_;
};

}  // namespace jorv::core
