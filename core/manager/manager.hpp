#pragma once
// The handle the shell gets once at start-up: the engine object and the receiving end of its events.
#include <expected>
#include <memory>
#include <string>

#include "core/manager/events.hpp"
#include "core/manager/inner.hpp"

namespace jorv::core {

struct ManagerError {
    enum class Kind { AlreadyRunning, Io, Store, NoRuntime };
    Kind kind = Kind::Io;
    std::string text;

    bool already_running() const { return kind == Kind::AlreadyRunning; }
};

inline constexpr std::string_view kAlreadyRunningText = "Jorv is already running";

class Manager {
  public:
    // Starts the engine on the data folder. Called inside the async runtime's context (its runtime
    // runs every task of the engine). Fails with AlreadyRunning when another engine holds jorv.lock.
    static std::expected<Manager, ManagerError> create(ManagerOptions options);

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
