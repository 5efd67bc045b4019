#pragma once
// Stored passwords: proxy, download and site-login passwords live in the desktop's keychain behind an
// interface the shell supplies, never in the settings record. The engine reads them through a lookup.
// Keys: "proxy:http", "proxy:https", "proxy:ftp", "proxy:socks", "download:<id>", "login:<id>".
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::core {

class SecretLookup {
  public:
    virtual ~SecretLookup() = default;
    // The password stored under a key such as "proxy:http" or "download:12"; none when absent.
    virtual std::optional<std::string> secret(std::string_view key) const = 0;
};

// A lookup over a map held in memory; for tests and tools that have no keychain.
class MemorySecrets : public SecretLookup {
  public:
    MemorySecrets() = default;
    MemorySecrets(std::initializer_list<std::pair<const std::string, std::string>> init) : values_(init) {}

    void set(std::string key, std::string value) {
        std::lock_guard lock(mutex_);
        values_[std::move(key)] = std::move(value);
    }

    std::optional<std::string> secret(std::string_view key) const override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::string(key));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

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
