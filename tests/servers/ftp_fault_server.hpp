#pragma once
// The fault server's FTP mode: a small FTP server for behaviour real servers won't show on demand
// (EPSV or REST refused, no SIZE, a slow greeting, a PASV answer that names another host, files that
// change between requests). It records every command it receives, per control connection.
//
//   jorv::testservers::FtpFaultServer ftp({.refuse_epsv = true, .ipv6 = true});
//   ftp.set_file("/a b.iso", content);
//   ftp.url("/a%20b.iso")                   // ftp://[::1]:PORT/a%20b.iso
//   ftp.sessions()[0]                       // {"USER anonymous", "PASS ...", "TYPE I", ...}
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::testservers {

struct FtpFaultOptions {
    bool ipv6 = false;                  // listen on ::1 instead of 127.0.0.1
    std::optional<std::string> user{};  // when set, only this login (and no anonymous one) is let in
    std::string password{};
    bool refuse_epsv = false;                  // EPSV answered with 500
    bool refuse_rest = false;                  // REST answered with 502
    bool no_size = false;                      // SIZE answered with 502
    bool bogus_pasv_address = false;           // PASV names 10.255.255.1 instead of the server's own address
    std::chrono::milliseconds reply_delay{0};  // before every reply, the greeting included
    std::optional<std::string> mdtm{};         // the MDTM answer's text; none: 550
    // The first `faulty_retrs` transfers break off after `cut_after` bytes, in the way `cut` says.
    enum class Cut { Close, Reset, Stall };  // Stall: nothing more is sent until the client hangs up
    std::size_t faulty_retrs = 0;
    std::uint64_t cut_after = 0;
    Cut cut = Cut::Close;
};

class FtpFaultServer {
  public:
    explicit FtpFaultServer(FtpFaultOptions options = {});
    ~FtpFaultServer();
    FtpFaultServer(const FtpFaultServer&) = delete;
    FtpFaultServer& operator=(const FtpFaultServer&) = delete;

    std::uint16_t port() const;
    // "ftp://{login@}127.0.0.1:PORT{path}" or with "[::1]".
    std::string url(std::string_view path, std::string_view login = {}) const;
    // Sets or replaces a file (the path as the client sends it, decoded).
    void set_file(std::string path, std::string content);
    // The commands received, one list per control connection in the order they were accepted.
    std::vector<std::vector<std::string>> sessions() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace jorv::testservers
