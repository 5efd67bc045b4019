#pragma once
// Update keys and signatures made at test time by Debian's minisign, in the forms the program takes them:
// the Base64 of the public-key file (the build value) and of the .minisig file (the feed's `signature`).
//
//   jorv::tests::Minisign keys(box.path());
//   auto maker = keys.make_key("maker");
//   auto signature = keys.sign(maker, archive, /*legacy=*/true);
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.hpp"

extern char** environ;

namespace jorv::tests {

// Runs a program found on PATH with no input and its output dropped; its exit status, -1 when it could not
// run or did not exit.
inline int run_quietly(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v =
            (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

class Minisign {
  public:
    struct Key {
        std::filesystem::path pub, sec;
        std::string build_value() const { return base64(read_file(pub)); }
    };

    // Keys and signatures are written into `dir`.
    explicit Minisign(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // A key pair without a password.
    Key make_key(const std::string& name) const {
        Key k{dir_ / (name + ".pub"), dir_ / (name + ".key")};
        EXPECT_EQ(run_quietly({"minisign", "-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()}), 0)
            << "minisign (Debian's package) must be installed";
        return k;
    }

    // The Base64 of the .minisig file beside `file`; `legacy` signs the file itself rather than its hash.
    // The trusted comment names the version the archive is ("jorv 999.0.0" unless given).
    std::string sign(const Key& k, const std::filesystem::path& file, bool legacy,
                     const std::string& trusted_comment = "jorv 999.0.0") const {
        auto sig = std::filesystem::path(file.string() + ".minisig");
        std::vector<std::string> argv{"minisign",    "-S", "-s",         k.sec.string(), "-m",
                                      file.string(), "-x", sig.string(), "-t",           trusted_comment};
        if (legacy) argv.push_back("-l");
        EXPECT_EQ(run_quietly(argv), 0);
        return base64(read_file(sig));
    }

  private:
    std::filesystem::path dir_;
};

}  // namespace jorv::tests
