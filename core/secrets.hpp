#pragma once
// Read-only access to stored passwords (proxy, download and site-login passwords live in the
// keychain, never in the settings record).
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

}  // namespace jorv::core
