#pragma once
// The engine's secret store over the desktop keyring (the freedesktop secret service, through libsecret).
// Items: schema "com.jorv.app.Secret", attribute "service" the service name, "account" the key.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/secrets.hpp"

namespace jorv::app {

class KeyringSecrets : public core::SecretStore {
  public:
    explicit KeyringSecrets(std::string service = "Jorv") : service_(std::move(service)) {}

    // Every value read, written or removed is remembered for the life of the object, so the keyring is
    // asked at most once per key, and within a run the last set or remove wins even when the keyring
    // refused it. Nothing is ever kept outside the keyring.
    std::optional<std::string> get(std::string_view key) override;
    void set(std::string_view key, std::string_view value) override;
    void remove(std::string_view key) override;

  private:
    std::string service_;
    std::mutex mutex_;
    std::map<std::string, std::optional<std::string>, std::less<>> cache_;
};

}  // namespace jorv::app
