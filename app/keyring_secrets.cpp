/*
 * Keeps secrets in the desktop keyring with an in-memory cache in front of it. A read tries the
 * cache first, while a write or removal updates the cache before it touches the keyring. The mutex
 * guards only the cache and is released during keyring calls, which can block on the bus. One
 * process-wide check decides whether the keyring is used at all, and without it the object works
 * from the cache alone.
 */
#include "app/keyring_secrets.hpp"

#include <libsecret/secret.h>

#include "common/log.hpp"

namespace jorv::app {
namespace {

// The schema name is left out of matching, so items are found by the two attributes alone.
// Changing either attribute's name would make existing items unreachable.
const SecretSchema* schema() {
    static const SecretSchema s = {"com.jorv.app.Secret",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, {}}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Takes ownership of the error and frees it, so the caller must not use it afterwards. Null is
// accepted and gives a generic text.
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The keyring is reached once per process: opening a session is a real call on the bus, so a missing
// secret service shows here and every later operation takes the "unavailable" path without waiting on
// the bus again.
const std::optional<std::string>& unavailable() {
    // Holds the reason for failure, or none when the keyring answers. The static is initialised
    // once, with other threads waiting for it, so a service that starts later is not noticed until
    // the program restarts.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!service) return take_error(error);
        g_object_unref(service);
        return std::nullopt;
    }();
    return reason;
}

spdlog::logger& log() {
    return common::log::get("support");
}

}  // namespace

std::optional<std::string> KeyringSecrets::get(std::string_view key) {
    {
        std::lock_guard lock(mutex_);
        // The optional found here may itself be empty, which means the key is known to have no
        // value and ends the lookup too.
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    std::optional<std::string> value;
    if (!unavailable()) {
        std::string account(key);
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                   "account", account.c_str(), nullptr);
        if (found) {
            // Copied first, because the string belongs to libsecret and must go back through its
            // own free function.
            value = std::string(found);
            secret_password_free(found);
        }
        if (error) g_error_free(error);
    }
    std::lock_guard lock(mutex_);
    // A missing item, a failed lookup and an unavailable keyring are all stored as none, and later
    // reads do not tell them apart.
    cache_[std::string(key)] = value;
    return value;
}

void KeyringSecrets::set(std::string_view key, std::string_view value) {
    {
        std::lock_guard lock(mutex_);
        cache_[std::string(key)] = std::string(value);
    }
    if (const auto& reason = unavailable()) {
        log().warn("keychain unavailable: {}", *reason);
        return;
    }
    // libsecret takes C strings, and a string_view need not end in a null byte, so owned copies
    // are made.
    std::string account(key), secret(value);
    std::string label = service_ + " " + account;
    GError* error = nullptr;
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                    nullptr, &error, "service", service_.c_str(), "account", account.c_str(),
                                    nullptr))
        log().warn("keychain: cannot store {}: {}", account, take_error(error));
}

void KeyringSecrets::remove(std::string_view key) {
    {
        std::lock_guard lock(mutex_);
        // An empty entry is stored and the key is not erased: after an erase the next read would
        // ask the keyring again and could bring back a value whose removal failed.
        cache_[std::string(key)] = std::nullopt;
    }
    if (unavailable()) return;
    std::string account(key);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                               account.c_str(), nullptr);
    if (error) g_error_free(error);
}

}  // namespace jorv::app
