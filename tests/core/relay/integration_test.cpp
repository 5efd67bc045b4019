// The native-messaging manifests, the extension checks and the extension copy on a home folder made by
// the test, with Chromium-family and Firefox profile files as the browsers write them.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/relay/integration.hpp"
#include "core/views.hpp"
#include "tests/core/manager/manager_env.hpp"

namespace jorv::core {
namespace {

namespace fs = std::filesystem;
using testing::ManagerEnv;
using testservers::write_file;

// A missing file reads as an empty string, so an absent manifest shows up as a failed comparison
// and not as an exception.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The exact bytes expected: keys in alphabetical order, two-space indents and no line end after
// the last brace. The host path goes in unescaped, which suits paths without quotes or
// backslashes.
std::string chromium_manifest(const std::string& host) {
    return "{\n  \"allowed_origins\": [\n    \"chrome-extension://" +
           std::string(integration::unpacked_extension_id()) + "/\",\n    \"chrome-extension://" +
           std::string(integration::published_extension_id()) +
           "/\"\n  ],\n  \"description\": \"Jorv download manager browser integration\",\n  \"name\": "
           "\"com.jorv.host\",\n  \"path\": \"" +
           host + "\",\n  \"type\": \"stdio\"\n}";
}

// Firefox names its add-on by a bare id under allowed_extensions, where the Chromium manifest
// lists two origins. The rest has the same layout.
std::string firefox_manifest(const std::string& host) {
    return "{\n  \"allowed_extensions\": [\n    \"" + std::string(integration::firefox_addon_id()) +
           "\"\n  ],\n  \"description\": \"Jorv download manager browser integration\",\n  \"name\": "
           "\"com.jorv.host\",\n  \"path\": \"" +
           host + "\",\n  \"type\": \"stdio\"\n}";
}

// The entry is inserted as raw JSON, so the caller passes a complete object such as {"state":0}.
std::string chromium_prefs(std::string_view id, std::string_view entry) {
    return "{\"extensions\":{\"settings\":{\"" + std::string(id) + "\":" + std::string(entry) + "}}}";
}

// Gives each test a home, a config folder and a PATH of its own under the temporary folder. The
// environment is shared by the whole process, so these tests cannot run side by side in threads.
class Integration : public ::testing::Test {
  protected:
    void SetUp() override {
        home = env.dir.path() / "home";
        config = home / ".config";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        host = env.dir.path() / "app" / "jorv-host";
        write_file(host, "#!/bin/sh\n");
        // Browsers installed on this machine must not count: PATH holds only the programs a test puts there.
        if (const char* p = std::getenv("PATH")) old_path = p;
        bin = env.dir.path() / "bin";
        fs::create_directories(bin);
        ::setenv("PATH", bin.c_str(), 1);
    }
    // The manager is closed while the test's environment still stands, and the old PATH is then
    // put back for later tests. A test that never started a manager skips the first step.
    void TearDown() override {
        if (manager) manager->close();
        ::setenv("PATH", old_path.c_str(), 1);
    }
    // The execute permission matters: a file in PATH that cannot be run does not make a browser
    // count as present, as the Brave Beta case shows.
    void put_program(const std::string& name) {
        write_file(bin / name, "#!/bin/sh\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    // Keeps the manager in the fixture, so the returned reference stays usable after this call.
    // Starting again would replace that manager, so a reference from an earlier call must not be
    // used afterwards.
    Inner& start(const fs::path& data, std::optional<fs::path> extension = std::nullopt) {
        auto o = env.options();
        o.data_dir = data;
        o.host_program = host;
        o.extension_dir = std::move(extension);
        auto m = Manager::create(o);
        if (!m) throw std::runtime_error(m.error().text);
        manager.emplace(std::move(*m));
        return *manager->inner();
    }
    // Returns a reference into the given status, which must outlive it. An unknown id throws, so a
    // misspelt name cannot pass as an undetected browser.
    const BrowserStatus& of(const IntegrationStatus& s, std::string_view id) {
        for (const auto& b : s.browsers) {
            if (b.id == id) return b;
        }
        throw std::runtime_error("no browser " + std::string(id));
    }

    ManagerEnv env;
    fs::path home, config, host, bin;
    std::string old_path;
    // Declared last and therefore destroyed first, before env and the folders it provides.
    std::optional<Manager> manager;
};

TEST_F(Integration, ManifestsAndExtensionStatesOfEveryBrowserThatIsThere) {
    const auto unpacked = integration::unpacked_extension_id();
    const auto published = integration::published_extension_id();
    // Chromium: enabled in one profile (disable_reasons 0 decides over state 0), off in the other.
    write_file(config / "chromium/Default/Preferences",
               chromium_prefs(unpacked, R"({"disable_reasons":0,"state":0})"));
    // This profile has the published id switched off, while Default has the unpacked one enabled.
    // One enabled profile is enough for Chromium to count as enabled.
    write_file(config / "chromium/Profile 1/Secure Preferences", chromium_prefs(published, R"({"state":0})"));
    // Brave: turned off everywhere; Vivaldi: no extension; Opera: an unreadable profile file.
    write_file(config / "BraveSoftware/Brave-Browser/Default/Preferences",
               chromium_prefs(unpacked, R"({"disable_reasons":[1]})"));
    // The profile makes Vivaldi detected, while the empty settings object leaves the extension not
    // installed.
    write_file(config / "vivaldi/Default/Preferences", R"({"extensions":{"settings":{}}})");
    // A profile file that cannot be parsed still proves that Opera is there. It must not stop the
    // run either: Opera gets its manifest and shows no extension.
    write_file(config / "opera/Default/Preferences", "{not json");
    // Edge keeps a file where its manifest folder belongs: only Edge is missed.
    write_file(config / "microsoft-edge/Local State", "{}");
    // With a plain file under this name, no manifest can be placed inside it. Edge ends up
    // detected but not registered, and the browsers around it are still served.
    write_file(config / "microsoft-edge/NativeMessagingHosts", "");
    // Yandex has only its program; Thorium only a manifest folder, as a manifest once written leaves it;
    // a file named like Brave Beta's program that may not be run is no program.
    put_program("yandex-browser");
    fs::create_directories(config / "thorium/NativeMessagingHosts");
    write_file(bin / "brave-browser-beta", "");
    // Firefox: the add-on listed without "active".
    write_file(
        home / ".mozilla/firefox/abc.default/extensions.json",
        R"({"addons":[{"id":"other@x"},{"id":")" + std::string(integration::firefox_addon_id()) + R"("}]})");

    auto& inner = start(env.data);
    auto status = integration::install_integration(inner);
    const auto h = host.string();
    const std::string chromium = chromium_manifest(h);
    // Chrome gets its manifest although no trace of it was laid out above. Chrome Beta, equally
    // absent, gets no folder at all.
    EXPECT_EQ(read(config / "google-chrome/NativeMessagingHosts/com.jorv.host.json"), chromium);
    EXPECT_EQ(read(config / "chromium/NativeMessagingHosts/com.jorv.host.json"), chromium);
    EXPECT_EQ(read(config / "BraveSoftware/Brave-Browser/NativeMessagingHosts/com.jorv.host.json"), chromium);
    EXPECT_EQ(read(home / ".mozilla/native-messaging-hosts/com.jorv.host.json"), firefox_manifest(h));
    EXPECT_FALSE(fs::exists(config / "google-chrome-beta"));
    EXPECT_FALSE(fs::exists(config / "chromium/NativeMessagingHosts/com.jorv.host.json.tmp"));

    // The flags are independent: yandex is detected and registered without an extension, thorium
    // is registered without being detected, and edge is detected without being registered.
    struct Want {
        const char* id;
        bool detected, registered, installed, enabled;
    };
    const Want wants[] = {
        // Chrome's manifest folder lies inside its data folder, but Chrome left nothing of its own there.
        {"chrome", false, true, false, false},      {"chrome-beta", false, false, false, false},
        {"yandex", true, true, false, false},       {"thorium", false, true, false, false},
        {"brave-beta", false, false, false, false}, {"chromium", true, true, true, true},
        {"brave", true, true, true, false},         {"vivaldi", true, true, false, false},
        {"opera", true, true, false, false},        {"edge", true, false, false, false},
        {"firefox", true, true, true, true},        {"arc", false, false, false, false},
    };
    for (const auto& w : wants) {
        const auto& b = of(status, w.id);
        EXPECT_EQ(b.detected, w.detected) << w.id;
        EXPECT_EQ(b.registered, w.registered) << w.id;
        EXPECT_EQ(b.extension_installed, w.installed) << w.id;
        EXPECT_EQ(b.extension_enabled, w.enabled) << w.id;
    }
    // The table above names 12 of the 20 browsers. The total and the two ends of the list guard
    // the rest of its shape.
    ASSERT_EQ(status.browsers.size(), 20u);
    EXPECT_EQ(status.browsers.front().id, "chrome");
    EXPECT_EQ(status.browsers.back().id, "firefox");
    EXPECT_EQ(of(status, "firefox").manifest_path,
              (home / ".mozilla/native-messaging-hosts/com.jorv.host.json").string());
    EXPECT_TRUE(status.extension_found);
    EXPECT_TRUE(status.host_exists);
    EXPECT_EQ(status.host_path, h);
    // The unpacked id is reported even though one Chromium profile holds the published one.
    EXPECT_EQ(status.extension_id, unpacked);
    // No extension folder was passed to start, and the path reported here lies directly under the
    // data folder. The extension copy test shows a different place for a data folder named
    // com.jorv.app.
    EXPECT_EQ(status.chromium_extension_dir, (env.data / "extension/chromium").string());

    // A second run leaves the same bytes; a manifest naming another program is not registered.
    integration::install_integration(inner);
    EXPECT_EQ(read(config / "chromium/NativeMessagingHosts/com.jorv.host.json"), chromium);
    write_file(config / "vivaldi/NativeMessagingHosts/com.jorv.host.json",
               chromium_manifest("/usr/bin/other"));
    // Asks for the status without another install run, so the manifest naming /usr/bin/other is
    // what gets judged for Vivaldi.
    auto later = integration::integration_status(inner);
    EXPECT_FALSE(of(later, "vivaldi").registered);
    EXPECT_TRUE(of(later, "chromium").registered);
}

TEST_F(Integration, NothingInstalledAnywhere) {
    auto& inner = start(env.data);
    auto status = integration::install_integration(inner);
    EXPECT_TRUE(fs::exists(config / "google-chrome/NativeMessagingHosts/com.jorv.host.json"));
    EXPECT_TRUE(fs::exists(home / ".mozilla/native-messaging-hosts/com.jorv.host.json"));
    EXPECT_FALSE(fs::exists(config / "chromium"));
    EXPECT_FALSE(status.extension_found);
    for (const auto& b : status.browsers) {
        EXPECT_FALSE(b.detected) << b.id;
        // Compares two booleans: registered must be true for chrome and firefox and false for all
        // others, although none of them is detected.
        EXPECT_EQ(b.registered, b.id == "chrome" || b.id == "firefox") << b.id;
    }
    // The next start finds the folders the first one made, and still no browser.
    for (const auto& b : integration::install_integration(inner).browsers) EXPECT_FALSE(b.detected) << b.id;
}

TEST_F(Integration, OnlyTheBrowsersThatLeftTheirOwnFilesAreFound) {
    struct Case {
        const char* file;  // below the home folder
        const char* found;
    };
    const Case cases[] = {
        {".config/chromium/Local State", "chromium"},
        {".config/google-chrome/Profile 2/Secure Preferences", "chrome"},
        {".mozilla/firefox/profiles.ini", "firefox"},
        {".mozilla/firefox/Profiles/x.default/prefs.js", "firefox"},
    };
    for (const auto& c : cases) {
        // Wipes the previous round's browser file together with the manifests written for it;
        // otherwise the first browser would still be found in the second round.
        fs::remove_all(home);
        // The content is the same {} whatever format the file has, so its presence in that place
        // is what makes the browser count.
        write_file(home / c.file, "{}");
        // One manager serves all the rounds, so each call must look at the disk anew and not keep
        // what an earlier round found.
        if (!manager) start(env.data);
        auto status = integration::install_integration(*manager->inner());
        for (const auto& b : status.browsers)
            EXPECT_EQ(b.detected, b.id == c.found) << c.file << ": " << b.id;
    }
    fs::remove_all(home);
    // The home folder is gone by now, so the program in PATH is the sole sign of Firefox.
    put_program("firefox");
    auto status = integration::integration_status(*manager->inner());
    for (const auto& b : status.browsers) EXPECT_EQ(b.detected, b.id == "firefox") << b.id;
}

TEST_F(Integration, TheExtensionCopyFollowsNamesSizesAndManifests) {
    const auto app = env.dir.path() / "bundle" / "extension";
    write_file(app / "chromium/manifest.json", R"({"version":"1"})");
    write_file(app / "chromium/js/background.js", "one");
    write_file(app / "firefox/manifest.json", R"({"version":"1"})");
    write_file(app / "jorv-firefox.xpi", "xpi-1");
    const auto data = env.dir.path() / "share" / "com.jorv.app";
    auto& inner = start(data, app);
    // The copy goes beside the data folder, not inside it: share/com.jorv.app leads to
    // share/Jorv/Browser Extension.
    const auto mine = env.dir.path() / "share" / "Jorv" / "Browser Extension";
    EXPECT_EQ(integration::extension_dir(inner), mine);

    integration::sync_extension(inner);
    EXPECT_EQ(read(mine / "chromium/js/background.js"), "one");
    EXPECT_EQ(read(mine / "firefox/manifest.json"), R"({"version":"1"})");
    EXPECT_EQ(read(mine / "jorv-firefox.xpi"), "xpi-1");

    // Same names and sizes, same manifest: nothing is copied but the packed file.
    write_file(app / "chromium/js/background.js", "two");
    write_file(app / "jorv-firefox.xpi", "xpi-2");
    integration::sync_extension(inner);
    // Both one and two are three bytes long, so the change goes unnoticed and the old script
    // stays. The packed file is also unchanged in size, yet its new content arrives.
    EXPECT_EQ(read(mine / "chromium/js/background.js"), "one");
    EXPECT_EQ(read(mine / "jorv-firefox.xpi"), "xpi-2");

    // A new manifest brings the whole folder, and a stale file of the copy goes.
    write_file(mine / "chromium/stale.js", "x");
    // Version 2 is as long as version 1, so sizes alone could not reveal this change; the
    // manifest's content has to be compared.
    write_file(app / "chromium/manifest.json", R"({"version":"2"})");
    integration::sync_extension(inner);
    // The edit skipped by the previous sync arrives now, because the whole folder is copied again.
    EXPECT_EQ(read(mine / "chromium/js/background.js"), "two");
    EXPECT_FALSE(fs::exists(mine / "chromium/stale.js"));

    // A copy that lost its manifest is made again; a source without firefox leaves that copy alone.
    fs::remove(mine / "chromium/manifest.json");
    fs::remove_all(app / "firefox");
    // This file exists in the copy alone. Remaking the folder would remove it, as happened to
    // stale.js, so its survival shows that the firefox copy was not touched.
    write_file(mine / "firefox/mine.txt", "kept");
    integration::sync_extension(inner);
    EXPECT_EQ(read(mine / "chromium/manifest.json"), R"({"version":"2"})");
    EXPECT_EQ(read(mine / "firefox/mine.txt"), "kept");

    auto status = integration::integration_status(inner);
    EXPECT_EQ(status.chromium_extension_dir, (mine / "chromium").string());
    EXPECT_EQ(status.firefox_xpi_path, (mine / "jorv-firefox.xpi").string());
}

TEST(IntegrationFingerprint, NamesSizesAndOrderCountContentsDoNot) {
    jorv::tests::Sandbox dir;
    auto a = dir.path() / "a";
    write_file(a / "x.txt", "12345");
    write_file(a / "sub/y.txt", "1");
    auto first = integration::dir_fingerprint(a);
    // Must hold before the comparisons: two empty results would also be equal and prove nothing.
    ASSERT_TRUE(first);
    // Still five bytes, so the fingerprint stays the same; the six bytes written next change it.
    write_file(a / "x.txt", "54321");
    EXPECT_EQ(integration::dir_fingerprint(a), first);
    write_file(a / "x.txt", "123456");
    EXPECT_NE(integration::dir_fingerprint(a), first);
    // Back to five bytes, so the folder's new name is the one difference from the first
    // fingerprint.
    write_file(a / "x.txt", "12345");
    fs::rename(a / "sub", a / "other");
    EXPECT_EQ(integration::dir_fingerprint(a), first);  // folder names do not count
    // Renaming the file itself from y.txt to z.txt does count, unlike renaming the folder around
    // it.
    fs::rename(a / "other/y.txt", a / "other/z.txt");
    EXPECT_NE(integration::dir_fingerprint(a), first);
    // A missing folder gives no fingerprint at all, which callers can tell apart from the
    // fingerprint of a folder that exists.
    EXPECT_FALSE(integration::dir_fingerprint(dir.path() / "missing"));
}

}  // namespace
}  // namespace jorv::core
