// The settings record as a whole: saving (passwords into the secret store), patching, export, import,
// and the common tail of every change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text_encoding.hpp"
#include "common/utf8.hpp"
#include "core/manager/records.hpp"
#include "core/platform.hpp"

namespace jorv::core {

namespace {

// Takes its argument by value, so the caller's settings keep their passwords. Both the answer to a
// save and the exported text go through here.
Settings without_passwords(Settings s) {
    for (auto* p : {&s.proxy.http, &s.proxy.https, &s.proxy.ftp}) {
        if (*p) (*p)->password.clear();
    }
    if (s.proxy.socks) s.proxy.socks->password.clear();
    for (auto& l : s.site_logins) l.password.clear();
    return s;
}

}  // namespace

// The public methods take the lock on saves, while those ending in `_held` expect it to be held
// already. A `_held` method must not call back into a public one, which would take the lock again.
Settings Inner::save_settings(Settings s) {
    std::lock_guard one_at_a_time(settings_.saves());
    return save_settings_held(std::move(s));
}

// Reading, changing and saving happen under one lock, so two updates at once cannot overwrite each
// other. `change` must not save settings itself, as the lock is held while it runs.
Settings Inner::update_settings(const std::function<void(Settings&)>& change) {
    std::lock_guard one_at_a_time(settings_.saves());
    auto s = settings();
    change(s);
    return save_settings_held(std::move(s));
}

std::expected<Settings, std::string> Inner::accept_settings(Settings s) {
    std::lock_guard one_at_a_time(settings_.saves());
    return accept_settings_held(std::move(s));
}

// The check of the `ui` part comes before any secret is written, so a refusal changes nothing.
std::expected<Settings, std::string> Inner::accept_settings_held(Settings s) {
    if (auto refused = settings::ui_refusal(s.ui)) return std::unexpected("invalid settings: " + *refused);
    return save_settings_held(std::move(s));
}

Settings Inner::save_settings_held(Settings s) {
    const std::pair<std::optional<ProxyServer>*, const char*> servers[] = {
        {&s.proxy.http, "proxy:http"}, {&s.proxy.https, "proxy:https"}, {&s.proxy.ftp, "proxy:ftp"}};
    for (auto [server, key] : servers) {
        // An empty password means that none was sent, not that it should go: the stored one stays.
        // A filled one moves to the secret store and is cleared here before the settings are
        // written.
        if (*server && !(*server)->password.empty()) {
            secrets_->set(key, (*server)->password);
            (*server)->password.clear();
        }
    }
    if (s.proxy.socks && !s.proxy.socks->password.empty()) {
        secrets_->set("proxy:socks", s.proxy.socks->password);
        s.proxy.socks->password.clear();
    }
    // Before the logins are handled, so the secret keys below use the ids as they stand after it.
    s.normalize();
    // Read before `store_settings` replaces them, to find the logins that have gone.
    auto previous = settings();
    for (auto& login : s.site_logins) {
        if (!login.password.empty()) {
            secrets_->set("login:" + login.id, login.password);
            login.password.clear();
        }
    }
    for (const auto& old : previous.site_logins) {
        bool kept = std::any_of(s.site_logins.begin(), s.site_logins.end(),
                                [&old](const SiteLogin& l) { return l.id == old.id; });
        // A login that is gone takes its secret along: with `a` and `b` before and `b` now,
        // `login:a` is removed.
        if (!kept) secrets_->remove("login:" + old.id);
    }
    store_settings(std::move(s));
    return without_passwords(settings());
}

// Writes to the store first, then to memory, then tells those who use the settings. The event
// comes last because it moves `s` away.
void Inner::store_settings(Settings s) {
    s.normalize();
    store_->set_kv("settings", common::json::write_stored(s));
    settings_.set(s);
    if (stats_->set_enabled(s.usage_stats)) stats_->wake();
    auto rate = limiter_rate_of(s);
    // The limiter is touched only when the rate differs, so saving something unrelated leaves it
    // alone.
    if (rate != limiter_->rate()) limiter_->set_rate(rate);
    // After the new settings are in memory, so a client made from now on reads the new proxy.
    clients_->clear();
    relay_->push_config(s);
    emit(CoreEvent{CoreEvent::SettingsChanged{std::make_shared<const Settings>(std::move(s))}});
}

// Top-level keys replace the whole value, except `ui`, whose keys are merged one level deep:
// `{"ui": {"a": 1}}` keeps the other `ui` keys, while a `proxy` object replaces the entire proxy
// part. The lock covers the read as well as the save.
std::expected<Settings, std::string> Inner::patch_settings(const nlohmann::json& patch) {
    if (!patch.is_object()) return std::unexpected(std::string("settings patch must be an object"));
    std::lock_guard one_at_a_time(settings_.saves());
    auto merged = common::json::to_value(settings());
    for (const auto& [key, value] : patch.items()) {
        if (key == "ui" && value.is_object() && merged["ui"].is_object()) {
            for (const auto& [k, v] : value.items()) merged["ui"][k] = v;
        } else {
            merged[key] = value;
        }
    }
    // The argument readers' words: the text goes back only to the caller that sent the patch.
    auto read = common::json::read_bridge<Settings>(merged);
    if (!read) return std::unexpected("invalid settings: " + read.error());
    return accept_settings_held(std::move(*read));
}

std::expected<void, std::string> Inner::export_settings(const std::string& path) {
    auto text = common::json::write_pretty(without_passwords(settings()));
    // Readable by the user only, like the list exports; a file written over loses its wider mode too.
    common::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(common::fs::os_error_text(errno));
    // A file system without modes (a FAT stick) refuses this; the export goes on.
    (void)::fchmod(fd.get(), 0600);
    if (int err = common::fs::write_all(fd.get(), text))
        return std::unexpected(common::fs::os_error_text(err));
    // Closing can report a write error that came late, so its result counts as part of the export.
    if (int err = fd.close()) return std::unexpected(common::fs::os_error_text(err));
    return {};
}

std::expected<Settings, std::string> Inner::import_settings(const std::string& path) {
    // Without waiting for a pipe's writer; a pipe or device could also keep the read going forever.
    common::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(common::fs::os_error_text(errno));
    struct stat st {};
    // Asks about the open file rather than the path, so what is checked is what gets read.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(common::fs::os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(common::fs::os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    std::string text;
    char buf[65536];
    while (true) {
        auto n = common::fs::retry([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n < 0) return std::unexpected(common::fs::os_error_text(errno));
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    fd.reset();
    if (!common::utf8::valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    auto read = common::json::read<Settings>(text);
    if (!read) return std::unexpected("not a Jorv settings file: " + read.error());
    // The public method is right here: no lock is held yet, and a slow read has not held up other
    // saves.
    return accept_settings(std::move(*read));
}

void Inner::set_ui_language(std::string_view code) {
    stats_->set_lang(code);
    // The settings are pushed only when the relay reports that the code made a difference.
    if (relay_->set_ui_language(code)) relay_->push_config(settings());
}

}  // namespace jorv::core
