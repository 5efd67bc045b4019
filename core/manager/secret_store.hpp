#pragma once
// Where the engine keeps passwords: the desktop's keychain behind an interface the shell supplies.
// Keys: "proxy:http", "proxy:https", "proxy:ftp", "proxy:socks", "download:<id>", "login:<id>".
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::core {

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // None when absent or unreadable.
    virtual std::optional<std::string> get(std::string_view key) = 0;
    virtual void set(std::string_view key, std::string_view value) = 0;
    // A missing entry is no error.
    virtual void remove(std::string_view key) = 0;
};

// Secrets held in memory only: for tests and for tools without a keychain.
class MemorySecretStore : public SecretStore {
  public:
    std::optional<std::string> get(std::string_view key) override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::string(key));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void set(std::string_view key, std::string_view value) override {
        std::lock_guard lock(mutex_);
        values_[std::string(key)] = std::string(value);
    }
    void remove(std::string_view key) override {
        std::lock_guard lock(mutex_);
        values_.erase(std::string(key));
    }
    std::map<std::string, std::string> snapshot() const {
        std::lock_guard lock(mutex_);
        return values_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

}  // namespace jorv::core
