/*
 * Finds the browsers on this system, writes the native-messaging manifests that let them start the
 * host program, refreshes the user's copies of the extensions and reports the state of all this.
 * The table from browsers() drives both write_manifests and integration_status, while installed
 * and extension_in judge a browser by the files in its data folder. The path from host_binary is
 * written into the manifests and later compared with them, so a browser counts as registered while
 * its manifest names the current host. sync_extension and install_integration write under one
 * shared mutex; the status is read without it.
 */
#include "core/relay/integration.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <span>
#include <sstream>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/filename.hpp"
#include "core/manager/inner.hpp"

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
    // Linux paths may hold any bytes, but these texts end up in JSON and logs, so invalid UTF-8 is
    // replaced. Such a result may no longer name the file.
    return common::utf8::lossy(p.native());
}

std::optional<std::string> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    // An empty file sets the fail bit on out, not the bad bit on in, so it gives an empty string
    // and not nullopt.
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    // The error_code overload makes a missing or unreachable path answer false where the other one
    // would throw.
    return fs::is_regular_file(p, ec);
}

// Files a browser writes into its own folder or into a profile of it; Jorv writes none of them.
constexpr std::array kChromiumOwnFiles{"Local State", "Preferences", "Secure Preferences"};
constexpr std::array kFirefoxOwnFiles{"profiles.ini", "installs.ini", "prefs.js", "times.json",
                                      "extensions.json"};

bool on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        auto colon = rest.find(':');
        auto folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // A PATH of "/usr/bin::/bin" yields "/usr/bin", an empty entry and "/bin". The empty
        // entry, which a shell takes as the current folder, is not searched.
        if (folder.empty()) continue;
        auto candidate = fs::path(folder) / program;
        // Both tests are needed: access with X_OK also succeeds on a folder that may be entered.
        if (is_regular(candidate) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Folds the size and name of every entry that is not a folder into h, descending into subfolders
// as they come up. Contents, modes and folder names do not enter the hash, so it tells trees apart
// by their file names and sizes alone.
std::expected<void, std::string> fingerprint_into(const fs::path& folder, std::uint64_t& h) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    if (ec) return std::unexpected(ec.message());
    // Directory iteration has no fixed order; without the sort, two equal trees could give
    // different hashes.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    for (const auto& e : entries) {
        struct stat st {};
        // lstat does not follow links, so a link to a folder is hashed like a file and cannot lead
        // the recursion in circles.
        if (::lstat(e.path().c_str(), &st) != 0) return std::unexpected(common::fs::error_text(errno));
        if (S_ISDIR(st.st_mode)) {
            if (auto r = fingerprint_into(e.path(), h); !r) return r;
            continue;
        }
        // From h = 7, a 2-byte file named "a" gives 7 * 31 + 2 = 219, then 219 * 131 + 97 = 28786.
        // Large trees wrap modulo 2^64, which unsigned arithmetic defines.
        h = h * 31 + static_cast<std::uint64_t>(st.st_size);
        for (unsigned char c : common::utf8::lossy(e.path().filename().native())) h = h * 131 + c;
    }
    return {};
}

// Firefox profiles: the add-on's entry decides, "active" missing counting as on.
int firefox_profile(const fs::path& profile) {
    auto doc = read_json(profile / "extensions.json");
    // An unreadable or malformed file gives the same answer as a profile without the add-on: 2,
    // not found.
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

// Answers for one profile with the codes of extension_in. An entry under either id, in either
// file, makes the extension found; a single entry that says disabled is enough to turn the answer
// from 1 to 0.
int chromium_profile(const fs::path& profile) {
    std::vector<nlohmann::json> docs;
    // Both files are consulted when both can be read, since the entry may be in either. The answer
    // is 2 at once when neither can.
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
            // The id goes into the pointer unescaped, so it must not contain a slash or a tilde,
            // which have a meaning in JSON pointers.
            auto pointer = nlohmann::json::json_pointer("/extensions/settings/" + std::string(id));
            if (!doc.contains(pointer)) continue;
            found = true;
            const auto& entry = doc.at(pointer);
            if (!entry.is_object()) continue;
            auto reasons = entry.find("disable_reasons");
            // The reasons come as a number or as a list, and 0 or an empty list means not
            // disabled. "state" is consulted only when neither form is there: an entry with
            // reasons 0 and state 0 counts as enabled.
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
    // An empty HOME is treated like an unset one; otherwise the paths built on it would become
    // relative.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return ".";
}

std::vector<Browser> browsers() {
    const auto home = home_dir();
    fs::path config = home / ".config";
    // Only an absolute path is accepted; a relative or empty value leaves ~/.config in force. The
    // Firefox folders below do not depend on it.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
    // The folder is relative to the config folder. An empty program list means the browser can be
    // detected by its files alone.
    struct Row {
        const char* id;
        const char* name;
        const char* folder;
        std::initializer_list<const char*> programs;
    };
    // Edge Canary, Opera GX and Arc have no Linux build: their folders are never there.
    static const Row rows[] = {
        {"chrome", "Google Chrome", "google-chrome", {"google-chrome", "google-chrome-stable"}},
        {"chrome-beta", "Google Chrome Beta", "google-chrome-beta", {"google-chrome-beta"}},
        {"chrome-dev", "Google Chrome Dev", "google-chrome-unstable", {"google-chrome-unstable"}},
        {"chrome-canary", "Google Chrome Canary", "google-chrome-canary", {"google-chrome-canary"}},
        {"chrome-for-testing", "Chrome for Testing", "google-chrome-for-testing", {}},
        {"chromium", "Chromium", "chromium", {"chromium", "chromium-browser"}},
        {"edge", "Microsoft Edge", "microsoft-edge", {"microsoft-edge", "microsoft-edge-stable"}},
        {"edge-beta", "Microsoft Edge Beta", "microsoft-edge-beta", {"microsoft-edge-beta"}},
        {"edge-dev", "Microsoft Edge Dev", "microsoft-edge-dev", {"microsoft-edge-dev"}},
        {"edge-canary", "Microsoft Edge Canary", "Microsoft Edge Canary", {}},
        {"brave", "Brave", "BraveSoftware/Brave-Browser", {"brave-browser", "brave-browser-stable"}},
        {"brave-beta", "Brave Beta", "BraveSoftware/Brave-Browser-Beta", {"brave-browser-beta"}},
        {"vivaldi", "Vivaldi", "vivaldi", {"vivaldi", "vivaldi-stable"}},
        {"opera", "Opera", "opera", {"opera"}},
        {"opera-gx", "Opera GX", "com.operasoftware.OperaGX", {}},
        {"arc", "Arc", "Arc/User Data", {}},
        {"helium", "Helium", "net.imput.helium", {}},
        {"thorium", "Thorium", "thorium", {"thorium-browser"}},
        {"yandex", "Yandex Browser", "yandex-browser", {"yandex-browser", "yandex-browser-stable"}},
    };
    std::vector<Browser> out;
    for (const auto& r : rows) {
        auto data = config / r.folder;
        out.push_back(Browser{r.id, r.name, data, data / "NativeMessagingHosts", false,
                              std::vector<std::string>(r.programs.begin(), r.programs.end())});
    }
    // Firefox's manifest folder lies beside its data folder, not inside it, so creating the one
    // does not create the other.
    out.push_back(Browser{"firefox",
                          "Firefox",
                          home / ".mozilla" / "firefox",
                          home / ".mozilla" / "native-messaging-hosts",
                          true,
                          {"firefox", "firefox-esr"}});
    return out;
}

bool installed(const Browser& browser) {
    const auto own = browser.is_firefox ? std::span<const char* const>(kFirefoxOwnFiles)
                                        : std::span<const char* const>(kChromiumOwnFiles);
    std::vector<fs::path> roots{browser.data_dir};
    // Firefox profiles are looked for both directly in the data folder and one level down in
    // "Profiles".
    if (browser.is_firefox) roots.push_back(browser.data_dir / "Profiles");
    auto holds_own = [&](const fs::path& folder) {
        return std::any_of(own.begin(), own.end(),
                           [&](const char* name) { return is_regular(folder / name); });
    };
    for (const auto& root : roots) {
        if (holds_own(root)) return true;
        std::error_code ec;
        // The search covers the root and its direct children: "Local State" sits in the root,
        // "Default/Preferences" one level down. A missing root sets ec and ends the loop without
        // an exception.
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (holds_own(it->path())) return true;
        }
    }
    // Reached when no file was found, so a browser that is installed but has not been started yet
    // still counts.
    return std::any_of(browser.programs.begin(), browser.programs.end(),
                       [](const std::string& name) { return on_path(name); });
}

nlohmann::json manifest_json(const fs::path& host, bool is_firefox) {
    nlohmann::json m{{"name", kHostName},
                     {"description", "Jorv download manager browser integration"},
                     {"path", text_of(host)},
                     {"type", "stdio"}};
    // Firefox identifies permitted extensions by add-on id, Chromium browsers by origin with a
    // closing slash. Both Chromium ids are listed, so the unpacked and the published extension can
    // each reach the host.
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
        // A bare data folder is enough to get a manifest here, whereas installed() asks for the
        // browser's own files or program.
        if (!present(b.data_dir) && !installed(b) && b.id != "chrome" && b.id != "firefox") continue;
        auto path = b.host_dir / kManifestName;
        auto text = manifest_text(host, b.is_firefox);
        std::error_code ec;
        fs::create_directories(b.host_dir, ec);
        std::string error;
        if (ec) {
            error = ec.message();
        } else {
            // Written beside the target and then renamed, so a browser reading the manifest
            // meanwhile gets the old text or the new one, not a part of it.
            auto tmp = path;
            tmp += ".tmp";
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
            // Closed before the check, because buffered text may fail to reach the disk only at
            // this point.
            out.close();
            if (!out) {
                // An empty error means success further down, so EIO stands in when errno is 0 and
                // the failure still gets logged.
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
    // An empty folder therefore hashes to 7 while a missing one gives an error, which keeps the
    // two distinct for callers.
    std::uint64_t h = 7;
    if (auto r = fingerprint_into(folder, h); !r) return std::unexpected(r.error());
    return h;
}

// Copies recursively, overwriting files of the same name but leaving extra ones in the
// destination. It stops at the first failure, and what was copied until then stays.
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
    // Errors inside the loop have already returned, so this one comes from iterating over the
    // source folder, for example because it does not exist.
    if (ec) return std::unexpected(text_of(from) + ": " + ec.message());
    return {};
}

void sync_tree(const fs::path& source, const fs::path& destination) {
    for (const char* name : {"chromium", "firefox"}) {
        const auto s = source / name;
        const auto d = destination / name;
        // A source without its manifest is passed over, so an empty or missing folder cannot cause
        // the user's copy to be deleted.
        if (!is_regular(s / "manifest.json")) continue;
        auto ours = read_bytes(s / "manifest.json");
        auto theirs = read_bytes(d / "manifest.json");
        bool copy = false;
        // Exactly one side could be read: typically the first copy, when the destination has no
        // manifest yet.
        if (ours.has_value() != theirs.has_value()) {
            copy = true;
        } else if (ours && *ours != *theirs) {
            copy = true;
        } else {
            // The manifests agree, so the trees are compared by file names and sizes to catch
            // changes elsewhere. If just one fingerprint fails the copy is made; if both fail it
            // is not.
            auto a = dir_fingerprint(s);
            auto b = dir_fingerprint(d);
            copy = a.has_value() != b.has_value() || (a && *a != *b);
        }
        if (!copy) continue;
        std::error_code ec;
        // Emptied first because copy_dir does not remove files that the new tree no longer has.
        fs::remove_all(d, ec);
        if (auto r = copy_dir(s, d); !r)
            log().warn("cannot copy the extension to {}: {}", text_of(d), r.error());
    }
    // The packed add-on is copied on every call, without a comparison beforehand.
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
    // With exceptions switched off, malformed JSON comes back as a discarded value. Callers thus
    // see nullopt both for a bad file and for a missing one.
    auto value = nlohmann::json::parse(*bytes, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool manifest_points_to(const fs::path& manifest, const fs::path& host) {
    auto doc = read_json(manifest);
    if (!doc || !doc->is_object()) return false;
    auto path = doc->find("path");
    // An exact text comparison against the same conversion that manifest_json used. Links are not
    // resolved, so another path to the same program does not match.
    return path != doc->end() && path->is_string() && path->get_ref<const std::string&>() == text_of(host);
}

int extension_in(const Browser& browser) {
    // The file that marks a folder as a profile. A Chromium folder holding just "Secure
    // Preferences" is not taken for one.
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
        // The first answer other than 2 replaces it, after which only a 1 changes anything:
        // profiles giving 0, 2, 1 lead to 0, 0, 1, and a later 0 does not lower that.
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
    s.detected = installed(browser);
    // Extension files are examined only for a detected browser; otherwise both flags keep their
    // defaults. The registered flag is set either way.
    if (s.detected) {
        int r = extension_in(browser);
        s.extension_installed = r != 2;
        s.extension_enabled = r == 1;
    }
    return s;
}

namespace {
// The extension copy and the manifests' installation never overlap: both work on the one home folder.
std::mutex& install_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

fs::path host_binary(const Inner& inner) {
    if (const auto& given = inner.host_program()) return *given;
    std::error_code ec;
    // The kernel's link to the running program, so the host is expected beside it:
    // "/opt/jorv/jorv" gives "/opt/jorv/jorv-host". If the link cannot be read, the bare name is
    // returned.
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path()) return "jorv-host";
    return self.parent_path() / "jorv-host";
}

fs::path extension_dir(const Inner& inner) {
    const auto& data = inner.data_dir();
    auto ext = data.extension().native();
    // The parameter is unsigned because tolower is undefined for negative values, which a plain
    // char can hold for bytes above 127.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    // "/x/Jorv.app" leads to "/x/Jorv/Browser Extension", outside the bundle, while "/x/data"
    // leads to "/x/data/extension".
    if (ext == ".app") return data.parent_path() / "Jorv" / "Browser Extension";
    return data / "extension";
}

void sync_extension(const Inner& inner) {
    std::lock_guard lock(install_mutex());
    const auto& app = inner.app_extension_dir();
    if (!app) return;
    const auto mine = extension_dir(inner);
    sync_tree(*app, mine);
    // This differs from mine only when the data folder is an ".app" one. A copy there is refreshed
    // if it exists but is not created.
    const auto older = inner.data_dir() / "extension";
    if (!util::same_path(older, mine) && present(older)) sync_tree(*app, older);
}

IntegrationStatus install_integration(const Inner& inner) {
    {
        std::lock_guard lock(install_mutex());
        const auto host = host_binary(inner);
        strip_quarantine(host);
        write_manifests(host);
    }
    // Read after the manifests are written, so the answer reflects them; the inner scope has
    // released the mutex by then.
    return integration_status(inner);
}

IntegrationStatus integration_status(const Inner& inner) {
    IntegrationStatus s;
    const auto host = host_binary(inner);
    for (const auto& b : browsers()) s.browsers.push_back(browser_status(b, host));
    s.connected = inner.relay().connected();
    // A connection that said hello proves the extension is there even when no profile on disk
    // shows it.
    s.extension_found =
        !s.connected.empty() || std::any_of(s.browsers.begin(), s.browsers.end(),
                                            [](const auto& b) { return b.extension_installed; });
    const auto dir = extension_dir(inner);
    s.extension_id = std::string(unpacked_extension_id());
    s.chromium_extension_dir = text_of(dir / "chromium");
    s.firefox_extension_dir = text_of(dir / "firefox");
    s.firefox_xpi_path = text_of(dir / "jorv-firefox.xpi");
    s.host_path = text_of(host);
    s.host_exists = present(host);
    return s;
}

}  // namespace jorv::core::integration
