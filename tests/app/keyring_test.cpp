// The keyring secret store against a real secret service (gnome-keyring in a throw-away session), and the
// path where no secret service answers. Run through tests/support/desktop-session (see the CMake list).
#include "app/keyring_secrets.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace jorv::app {
namespace {

namespace fs = std::filesystem;

// secret-tool reads the keyring the way any other program on the desktop would.
std::optional<std::string> lookup(const std::string& account) {
    std::string cmd = "secret-tool lookup service Jorv account '" + account + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    std::array<char, 256> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

void store(const std::string& account, const std::string& value) {
    std::string cmd =
        "printf %s '" + value + "' | secret-tool store --label=t service Jorv account '" + account + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(Keyring, SecretsLiveInTheKeyring) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through desktop-session --keyring";
    {
        KeyringSecrets secrets;
        secrets.set("proxy:http", "pa ss:wörd");
        EXPECT_EQ(lookup("proxy:http"), "pa ss:wörd");
        EXPECT_EQ(secrets.get("proxy:http"), "pa ss:wörd");
        secrets.set("proxy:http", "second");
        EXPECT_EQ(lookup("proxy:http"), "second");
        // A key with no item is none, and a later set makes it readable.
        EXPECT_EQ(secrets.get("download:7"), std::nullopt);
        secrets.set("download:7", "x");
        EXPECT_EQ(secrets.get("download:7"), "x");
        secrets.remove("download:7");
        EXPECT_EQ(lookup("download:7"), std::nullopt);
        EXPECT_EQ(secrets.get("download:7"), std::nullopt);
        secrets.remove("never-stored");
    }
    // A new store (the next run) reads what the keyring holds; each key is read once per run.
    KeyringSecrets next;
    EXPECT_EQ(next.get("proxy:http"), "second");
    EXPECT_EQ(next.get("download:7"), std::nullopt);
    store("login:3", "from-outside");
    EXPECT_EQ(next.get("login:3"), "from-outside");
    store("login:3", "changed-outside");
    EXPECT_EQ(next.get("login:3"), "from-outside");
    EXPECT_EQ(KeyringSecrets().get("login:3"), "changed-outside");
}

TEST(KeyringUnavailable, NothingIsKeptAndTheWarningHoldsNoSecret) {
    ASSERT_NE(std::getenv("JORV_NO_SECRET_SERVICE"), nullptr) << "run with a session bus that has no keyring";
    fs::path log_file = fs::temp_directory_path() / ("jorv-keyring-" + std::to_string(::getpid()) + ".log");
    ASSERT_TRUE(common::log::init("info", log_file.string()));
    {
        KeyringSecrets secrets;
        secrets.set("proxy:socks", "hunter2-secret");
        // Within the run the value given is still used...
        EXPECT_EQ(secrets.get("proxy:socks"), "hunter2-secret");
        secrets.remove("proxy:socks");
        EXPECT_EQ(secrets.get("proxy:socks"), std::nullopt);
        EXPECT_EQ(secrets.get("login:1"), std::nullopt);
    }
    // ...but nothing survives it.
    EXPECT_EQ(KeyringSecrets().get("proxy:socks"), std::nullopt);
    common::log::get("support").flush();
    std::ifstream in(log_file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("keychain unavailable: "), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("hunter2"), std::string::npos) << text.str();
    fs::remove(log_file);
}

}  // namespace
}  // namespace jorv::app
