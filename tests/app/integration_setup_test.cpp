// The shell's start-up choices for the browser integration, on folders made by the test.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/integration_setup.hpp"
#include "tests/servers/launchers.hpp"

namespace jorv::app {
namespace {

namespace fs = std::filesystem;
using testservers::write_file;

// A file that can't be opened reads as an empty string, so a missing copy shows up as a text
// mismatch.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(IntegrationSetup, HostProgramBesideTheAppOrItsCopyOutOfPersonalFolders) {
    jorv::tests::Sandbox dir;
    // HOME is moved into the sandbox, so the personal folders tested below are the test's own and
    // not those of the user running it.
    const auto home = dir.path() / "home";
    ::setenv("HOME", home.c_str(), 1);
    const auto data = dir.path() / "data";

    EXPECT_EQ(host_program_path(dir.path() / "empty", data), std::nullopt);

    // A program outside the personal folders is used where it lies, and no bin folder appears
    // under data.
    write_file(dir.path() / "opt/jorv-host", "host-1");
    EXPECT_EQ(host_program_path(dir.path() / "opt", data), dir.path() / "opt/jorv-host");
    EXPECT_FALSE(fs::exists(data / "bin"));

    // All three rounds share one data folder, so from the second on the copy must replace an older
    // one: "host-Downloads" has to become "host-Desktop".
    for (const char* personal : {"Downloads", "Desktop", "Documents"}) {
        auto app = home / personal / "Jorv";
        write_file(app / "jorv-host", std::string("host-") + personal);
        auto got = host_program_path(app, data);
        EXPECT_EQ(got, data / "bin/jorv-host") << personal;
        EXPECT_EQ(read(data / "bin/jorv-host"), std::string("host-") + personal);
        struct stat st {};
        ASSERT_EQ(::stat((data / "bin/jorv-host").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755);
        EXPECT_FALSE(fs::exists(data / "bin/jorv-host.new"));
    }
    // An unchanged copy is left as it is.
    auto before = fs::last_write_time(data / "bin/jorv-host");
    // The loop ended with Documents, so source and copy both hold "host-Documents" here; an equal
    // write time shows the copy was not written again.
    EXPECT_EQ(host_program_path(home / "Documents/Jorv", data), data / "bin/jorv-host");
    EXPECT_EQ(fs::last_write_time(data / "bin/jorv-host"), before);
}

// The steps build on each other: neither folder, then only the built one, then both, where
// resources win. The result is the folder that holds chromium, not the manifest's own path.
TEST(IntegrationSetup, ExtensionFolderFromResourcesElseTheBuiltOne) {
    jorv::tests::Sandbox dir;
    const auto resources = dir.path() / "share/jorv";
    const auto dev = dir.path() / "extension/dist";
    EXPECT_EQ(extension_folder(resources, dev), std::nullopt);
    write_file(dev / "chromium/manifest.json", "{}");
    EXPECT_EQ(extension_folder(resources, dev), dev);
    write_file(resources / "extension/chromium/manifest.json", "{}");
    EXPECT_EQ(extension_folder(resources, dev), resources / "extension");
}

}  // namespace
}  // namespace jorv::app
