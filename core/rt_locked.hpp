#pragma once
// The part of the runtime's vocabulary that plain data may use without pulling in asio: a value that
// can only be reached with its mutex held.
#include <mutex>
#include <type_traits>
#include <utility>

namespace jorv::core::rt {

// A value and the mutex that guards it. The value is reachable only through a Guard (the lock held for
// the guard's life) or inside with(); nothing hands out a reference that outlives the lock.
template <class T, class Mutex = std::mutex>
class Locked {
  public:
    template <class U>
    class BasicGuard {
      public:
        U* operator->() const { return value_; }
        U& operator*() const { return *value_; }

      private:
        friend class Locked;
        BasicGuard(Mutex& m, U& v) : lock_(m), value_(&v) {}
        std::unique_lock<Mutex> lock_;
        U* value_;
    };
    using Guard = BasicGuard<T>;
    using ConstGuard = BasicGuard<const T>;

    Locked() = default;
    template <class... A>
    requires std::is_constructible_v<T, A...>
    explicit Locked(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    [[nodiscard]] Guard lock() { return Guard(mutex_, value_); }
    [[nodiscard]] ConstGuard lock() const { return ConstGuard(mutex_, value_); }

    // Calls f with the value while the lock is held and returns what f returns.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard held(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard held(mutex_);
        return std::forward<F>(f)(value_);
    }

    // A copy taken under the lock.
    T copy() const {
        std::lock_guard held(mutex_);
        return value_;
    }

  private:
    mutable Mutex mutex_;
    T value_{};
};

}  // namespace jorv::core::rt
