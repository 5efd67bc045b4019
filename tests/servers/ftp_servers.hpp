#pragma once
// FTP servers for tests: vsftpd (anonymous and a local user) and squid as an HTTP proxy that speaks
// ftp://, each started in the foreground with a config written to its own temporary folder.
//
//   jorv::testservers::Vsftpd ftp({.anon_root = dir / "pub", .user = "jorv", .password = "pw",
//                                  .user_root = dir / "home"});
//   ftp.url("/file.bin")                   // ftp://127.0.0.1:PORT/file.bin (anonymous)
//   ftp.url("/file.bin", "jorv:pw")        // with a login
//   jorv::testservers::Squid proxy({.user = "pu", .password = "pp"});   // Basic proxy login
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/servers/launchers.hpp"

namespace jorv::testservers {

class Vsftpd : public Server {
  public:
    struct Options {
        std::filesystem::path anon_root;  // what anonymous logins see as /
        // A local user, known only inside the server's own mount namespace (private passwd, shadow
        // and PAM files), chrooted into user_root.
        std::optional<std::string> user{};
        std::string password{};
        std::filesystem::path user_root{};
        bool ipv6 = false;    // listen on [::1] instead of 127.0.0.1
        std::string extra{};  // more configuration lines
    };
    explicit Vsftpd(Options options);
    // "127.0.0.1" or "[::1]"
    std::string host() const { return ipv6_ ? "[::1]" : "127.0.0.1"; }
    // "ftp://{login@}{host}:{port}{path}"; `login` is "user" or "user:password", already encoded.
    std::string url(std::string_view path, std::string_view login = {}) const;
    // The protocol log: every command the server received and every reply.
    std::string log() const;

  private:
    bool ipv6_ = false;
};

// Whether this machine can listen on ::1.
bool has_ipv6_loopback();

// Lets everyone read and enter a folder (rwxr-xr-x): vsftpd serves from unprivileged processes.
void make_readable(const std::filesystem::path& dir);

class Squid : public Server {
  public:
    using Options = ProxyLogin;  // Basic proxy login when a user is set
    explicit Squid(Options options = {});
    std::string access_log() const;
};

}  // namespace jorv::testservers
