#pragma once
// Real servers for tests, each started in the foreground on 127.0.0.1 with a config written to a
// temporary folder, and stopped (with its whole process group) in the destructor. Constructors throw
// std::runtime_error when the server cannot be started.
//
//   jorv::testservers::TempDir dir;
//   jorv::testservers::TestCa ca(dir.path() / "ca");       // a CA made with openssl for this test
//   jorv::testservers::Nginx web({.root = dir.path(), .https = true, .ca = &ca});
//   web.url("/file.bin")                                     // https://127.0.0.1:PORT/file.bin
//   jorv::testservers::Tinyproxy proxy({.user = "u", .password = "p"});
//   jorv::testservers::Dante socks({.user = "u", .password = "p"});   // SOCKS5 with login
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jorv::testservers {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
  public:
    TempDir();
    explicit TempDir(const std::filesystem::path& parent);  // e.g. /dev/shm for tmpfs
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A child process in its own process group; the destructor sends SIGTERM to the group, then SIGKILL.
class Process {
  public:
    explicit Process(std::vector<std::string> argv,
                     std::optional<std::filesystem::path> output = std::nullopt);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    int pid() const { return pid_; }
    bool running();  // false once it exited (reaps it)

  private:
    int pid_ = -1;
    bool reaped_ = false;
};

// A port that was free on 127.0.0.1 a moment ago (bound to port 0 and released).
std::uint16_t free_port();
// Polls until 127.0.0.1:port accepts a connection; false when `process` exited or the wait ran out.
bool wait_for_port(std::uint16_t port, Process& process,
                   std::chrono::milliseconds max = std::chrono::seconds(20));
// Writes a file (creating folders).
void write_file(const std::filesystem::path& path, std::string_view content);
// Runs a command to its end; its exit status (output goes to `log` when given).
int run_command(const std::vector<std::string>& argv,
                const std::optional<std::filesystem::path>& log = std::nullopt);

// A certificate authority made with openssl, and a server certificate for 127.0.0.1 and localhost.
class TestCa {
  public:
    explicit TestCa(const std::filesystem::path& dir);
    const std::filesystem::path& ca_cert() const { return ca_cert_; }
    const std::filesystem::path& server_cert() const { return server_cert_; }
    const std::filesystem::path& server_key() const { return server_key_; }

  private:
    std::filesystem::path ca_cert_, server_cert_, server_key_;
};

class Nginx {
  public:
    struct Options {
        std::filesystem::path root;  // served as /
        bool https = false;
        const TestCa* ca = nullptr;  // needed for https
        std::string server_extra;    // more directives inside server { } (limit_rate, max_ranges ...)
    };
    explicit Nginx(Options options);
    std::uint16_t port() const { return port_; }
    // "http(s)://{host}:{port}{path}"
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    bool https_ = false;
    std::optional<Process> process_;
};

// An HTTP proxy (GET for http://, CONNECT for https://), with Basic login when a user is given.
class Tinyproxy {
  public:
    struct Options {
        std::optional<std::string> user;
        std::string password;
    };
    explicit Tinyproxy(Options options = {});
    std::uint16_t port() const { return port_; }
    // Lines of its log, to see which requests went through it.
    std::string log() const;

  private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::optional<Process> process_;
};

// A SOCKS5 proxy (dante). With a user it asks for username/password; that user exists only inside the
// server's own mount namespace (private passwd and shadow files), so the system is left untouched.
class Dante {
  public:
    struct Options {
        std::optional<std::string> user;
        std::string password;
    };
    explicit Dante(Options options = {});
    std::uint16_t port() const { return port_; }
    std::string log() const;

  private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::optional<Process> process_;
};

}  // namespace jorv::testservers
