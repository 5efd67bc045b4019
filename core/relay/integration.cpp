#include "core/relay/integration.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/filename.hpp"
#include "core/manager/records.hpp"
#include "core/relay/hub.hpp"
#include "core/relay/ipc.hpp"

#ifndef JORV_UNPACKED_EXTENSION_ID
#define JORV_UNPACKED_EXTENSION_ID "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
#endif
#ifndef JORV_PUBLISHED_EXTENSION_ID
#define JORV_PUBLISHED_EXTENSION_ID "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
#endif
#ifndef JORV_FIREFOX_ADDON_ID
#define JORV_FIREFOX_ADDON_ID "jorv@jorv.app"
#endif

namespace jorv::core::integration {
namespace {

spdlog::logger& log() {
    return common::log::get("relay");
}

std::string text_of(const fs::path& p) {
    return common::utf8::lossy(p.native());
}

std::optional<std::string> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::expected<void, std::string> fingerprint_into(const fs::path& folder, std::uint64_t& h) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    if (ec) return std::unexpected(ec.message());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    for (const auto& e : entries) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) return std::unexpected(common::fs::error_text(errno));
        if (S_ISDIR(st.st_mode)) {
            if (auto r = fingerprint_into(e.path(), h); !r) return r;
            continue;
        }
        h = h * 31 + static_cast<std::uint64_t>(st.st_size);
        for (unsigned char c : common::utf8::lossy(e.path().filename().native())) h = h * 131 + c;
    }
    return {};
}

// Firefox profiles: the add-on's entry decides, "active" missing counting as on.
int firefox_profile(const fs::path& profile) {
    auto doc = read_json(profile / "extensions.json");
    if (!doc || !doc->is_object()) return 2;
    auto addons = doc->find("addons");
    if (addons == doc->end() || !addons->is_array()) return 2;
    for (const auto& a : *addons) {
        if (!a.is_object()) continue;
        auto id = a.find("id");
        if (id == a.end() || !id->is_string() || id->get_ref<const std::string&>() != firefox_addon_id())
            continue;
        auto active = a.find("active");
        if (active != a.end() && active->is_boolean()) return active->get<bool>() ? 1 : 0;
        return 1;
    }
    return 2;
}

int chromium_profile(const fs::path& profile) {
    std::vector<nlohmann::json> docs;
    if (auto secure = read_json(profile / "Secure Preferences")) {
        docs.push_back(std::move(*secure));
        if (auto prefs = read_json(profile / "Preferences")) docs.push_back(std::move(*prefs));
    } else if (auto prefs = read_json(profile / "Preferences")) {
        docs.push_back(std::move(*prefs));
    } else {
        return 2;
    }
    bool found = false;
    bool enabled = true;
    for (const auto& doc : docs) {
        for (auto id : {published_extension_id(), unpacked_extension_id()}) {
            auto pointer = nlohmann::json::json_pointer("/extensions/settings/" + std::string(id));
            if (!doc.contains(pointer)) continue;
            found = true;
            const auto& entry = doc.at(pointer);
            if (!entry.is_object()) continue;
            auto reasons = entry.find("disable_reasons");
            if (reasons != entry.end() && reasons->is_number()) {
                if (reasons->get<double>() != 0) enabled = false;
            } else if (reasons != entry.end() && reasons->is_array()) {
                if (!reasons->empty()) enabled = false;
            } else {
                auto state = entry.find("state");
                if (state != entry.end() && state->is_number() && state->get<double>() == 0) enabled = false;
            }
        }
    }
    if (!found) return 2;
    return enabled ? 1 : 0;
}

}  // namespace

bool present(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::string_view unpacked_extension_id() {
    return JORV_UNPACKED_EXTENSION_ID;
}
std::string_view published_extension_id() {
    return JORV_PUBLISHED_EXTENSION_ID;
}
std::string_view firefox_addon_id() {
    return JORV_FIREFOX_ADDON_ID;
}

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return ".";
}

std::vector<Browser> browsers() {
    const auto home = home_dir();
    fs::path config = home / ".config";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
    struct Row {
        const char* id;
        const char* name;
        const char* folder;
    };
    // Edge Canary, Opera GX and Arc have no Linux build: their folders are never there.
    static constexpr Row rows[] = {
        {"chrome", "Google Chrome", "google-chrome"},
        {"chrome-beta", "Google Chrome Beta", "google-chrome-beta"},
        {"chrome-dev", "Google Chrome Dev", "google-chrome-unstable"},
        {"chrome-canary", "Google Chrome Canary", "google-chrome-canary"},
        {"chrome-for-testing", "Chrome for Testing", "google-chrome-for-testing"},
        {"chromium", "Chromium", "chromium"},
        {"edge", "Microsoft Edge", "microsoft-edge"},
        {"edge-beta", "Microsoft Edge Beta", "microsoft-edge-beta"},
        {"edge-dev", "Microsoft Edge Dev", "microsoft-edge-dev"},
        {"edge-canary", "Microsoft Edge Canary", "Microsoft Edge Canary"},
        {"brave", "Brave", "BraveSoftware/Brave-Browser"},
        {"brave-beta", "Brave Beta", "BraveSoftware/Brave-Browser-Beta"},
        {"vivaldi", "Vivaldi", "vivaldi"},
        {"opera", "Opera", "opera"},
        {"opera-gx", "Opera GX", "com.operasoftware.OperaGX"},
        {"arc", "Arc", "Arc/User Data"},
        {"helium", "Helium", "net.imput.helium"},
        {"thorium", "Thorium", "thorium"},
        {"yandex", "Yandex Browser", "yandex-browser"},
    };
    std::vector<Browser> out;
    for (const auto& r : rows) {
        auto data = config / r.folder;
        out.push_back(Browser{r.id, r.name, data, data / "NativeMessagingHosts", false});
    }
    out.push_back(Browser{"firefox", "Firefox", home / ".mozilla" / "firefox",
                          home / ".mozilla" / "native-messaging-hosts", true});
    return out;
}

nlohmann::json manifest_json(const fs::path& host, bool is_firefox) {
    nlohmann::json m{{"name", kHostName},
                     {"description", "Jorv download manager browser integration"},
                     {"path", text_of(host)},
                     {"type", "stdio"}};
    if (is_firefox) {
        m["allowed_extensions"] = nlohmann::json::array({firefox_addon_id()});
    } else {
        m["allowed_origins"] =
            nlohmann::json::array({"chrome-extension://" + std::string(unpacked_extension_id()) + "/",
                                   "chrome-extension://" + std::string(published_extension_id()) + "/"});
    }
    return m;
}

std::string manifest_text(const fs::path& host, bool is_firefox) {
    return manifest_json(host, is_firefox).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void strip_quarantine(const fs::path& path) {
    // Linux keeps foreign attributes in the user namespace when a file is copied over with them.
    ::removexattr(path.c_str(), "user.com.apple.quarantine");
}

void write_manifests(const fs::path& host) {
    for (const auto& b : browsers()) {
        if (!present(b.data_dir) && b.id != "chrome" && b.id != "firefox") continue;
        auto path = b.host_dir / kManifestName;
        auto text = manifest_text(host, b.is_firefox);
        std::error_code ec;
        fs::create_directories(b.host_dir, ec);
        std::string error;
        if (ec) {
            error = ec.message();
        } else {
            auto tmp = path;
            tmp += ".tmp";
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
            out.close();
            if (!out) {
                error = common::fs::error_text(errno ? errno : EIO);
                fs::remove(tmp, ec);
            } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
                error = common::fs::error_text(errno);
                fs::remove(tmp, ec);
            }
        }
        if (!error.empty()) log().warn("cannot write {}: {}", text_of(path), error);
    }
}

std::expected<std::uint64_t, std::string> dir_fingerprint(const fs::path& folder) {
    std::uint64_t h = 7;
    if (auto r = fingerprint_into(folder, h); !r) return std::unexpected(r.error());
    return h;
}

std::expected<void, std::string> copy_dir(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return std::unexpected(text_of(to) + ": " + ec.message());
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const auto target = to / it->path().filename();
        if (it->is_directory(ec)) {
            if (auto r = copy_dir(it->path(), target); !r) return r;
            continue;
        }
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(text_of(target) + ": " + ec.message());
        fs::permissions(target, fs::status(it->path(), ec).permissions(), ec);
        if (ec) return std::unexpected(text_of(target) + ": " + ec.message());
    }
    if (ec) return std::unexpected(text_of(from) + ": " + ec.message());
    return {};
}

void sync_tree(const fs::path& source, const fs::path& destination) {
    for (const char* name : {"chromium", "firefox"}) {
        const auto s = source / name;
        const auto d = destination / name;
        if (!is_regular(s / "manifest.json")) continue;
        auto ours = read_bytes(s / "manifest.json");
        auto theirs = read_bytes(d / "manifest.json");
        bool copy = false;
        if (ours.has_value() != theirs.has_value()) {
            copy = true;
        } else if (ours && *ours != *theirs) {
            copy = true;
        } else {
            auto a = dir_fingerprint(s);
            auto b = dir_fingerprint(d);
            copy = a.has_value() != b.has_value() || (a && *a != *b);
        }
        if (!copy) continue;
        std::error_code ec;
        fs::remove_all(d, ec);
        if (auto r = copy_dir(s, d); !r)
            log().warn("cannot copy the extension to {}: {}", text_of(d), r.error());
    }
    if (is_regular(source / "jorv-firefox.xpi")) {
        std::error_code ec;
        fs::create_directories(destination, ec);
        fs::copy_file(source / "jorv-firefox.xpi", destination / "jorv-firefox.xpi",
                      fs::copy_options::overwrite_existing, ec);
    }
}

std::optional<nlohmann::json> read_json(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return std::nullopt;
    auto value = nlohmann::json::parse(*bytes, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool manifest_points_to(const fs::path& manifest, const fs::path& host) {
    auto doc = read_json(manifest);
    if (!doc || !doc->is_object()) return false;
    auto path = doc->find("path");
    return path != doc->end() && path->is_string() && path->get_ref<const std::string&>() == text_of(host);
}

int extension_in(const Browser& browser) {
    const char* marker = browser.is_firefox ? "extensions.json" : "Preferences";
    std::vector<fs::path> roots{browser.data_dir};
    if (browser.is_firefox) roots.push_back(browser.data_dir / "Profiles");
    std::vector<fs::path> profiles;
    for (const auto& root : roots) {
        if (is_regular(root / marker)) profiles.push_back(root);
        std::error_code ec;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (is_regular(it->path() / marker)) profiles.push_back(it->path());
        }
    }
    int result = 2;
    for (const auto& p : profiles) {
        int r = browser.is_firefox ? firefox_profile(p) : chromium_profile(p);
        if (result == 2) {
            result = r;
        } else if (r == 1) {
            result = 1;
        }
    }
    return result;
}

BrowserStatus browser_status(const Browser& browser, const fs::path& host) {
    BrowserStatus s;
    s.id = browser.id;
    s.name = browser.name;
    auto manifest = browser.host_dir / kManifestName;
    s.manifest_path = text_of(manifest);
    s.registered = manifest_points_to(manifest, host);
    s.detected = present(browser.data_dir);
    if (s.detected) {
        int r = extension_in(browser);
        s.extension_installed = r != 2;
        s.extension_enabled = r == 1;
    }
    return s;
}

}  // namespace jorv::core::integration

namespace jorv::core {
namespace fs = std::filesystem;

std::filesystem::path Inner::host_binary() const {
    if (host_program_) return *host_program_;
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path()) return "jorv-host";
    return self.parent_path() / "jorv-host";
}

std::filesystem::path Inner::extension_dir() const {
    auto ext = data_dir_.extension().native();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".app") return data_dir_.parent_path() / "Jorv" / "Browser Extension";
    return data_dir_ / "extension";
}

void Inner::sync_extension() {
    std::lock_guard lock(integration_mutex_);
    if (!extension_dir_) return;
    const auto mine = extension_dir();
    integration::sync_tree(*extension_dir_, mine);
    const auto older = data_dir_ / "extension";
    if (!util::same_path(older, mine) && integration::present(older))
        integration::sync_tree(*extension_dir_, older);
}

IntegrationStatus Inner::install_integration() {
    {
        std::lock_guard lock(integration_mutex_);
        const auto host = host_binary();
        integration::strip_quarantine(host);
        integration::write_manifests(host);
    }
    return integration_status();
}

IntegrationStatus Inner::integration_status() const {
    IntegrationStatus s;
    const auto host = host_binary();
    for (const auto& b : integration::browsers()) s.browsers.push_back(integration::browser_status(b, host));
    for (auto& c : ipc_->connected()) {
        s.connected.push_back(
            ConnectionStatus{std::move(c.browser), std::move(c.version), std::move(c.ext_version), c.since});
    }
    s.extension_found =
        !s.connected.empty() || std::any_of(s.browsers.begin(), s.browsers.end(),
                                            [](const auto& b) { return b.extension_installed; });
    const auto dir = extension_dir();
    s.extension_id = std::string(integration::unpacked_extension_id());
    s.chromium_extension_dir = path_text(dir / "chromium");
    s.firefox_extension_dir = path_text(dir / "firefox");
    s.firefox_xpi_path = path_text(dir / "jorv-firefox.xpi");
    s.host_path = path_text(host);
    s.host_exists = integration::present(host);
    return s;
}

}  // namespace jorv::core
