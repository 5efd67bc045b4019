#pragma once
// Real servers for tests, each started in the foreground on 127.0.0.1 with a config written to a folder
// of its own, and stopped (with its whole process group) in the destructor. Constructors throw
// std::runtime_error when the server cannot be started. Every launcher is a Server: it writes its config
// for a port and names its command; Server picks the port, starts it and waits until it listens.
//
//   jorv::tests::Sandbox dir;
//   jorv::testservers::TestCa ca(dir / "ca");                // a CA made with openssl for this test
//   jorv::testservers::Nginx web({.root = dir.path(), .https = true, .ca = &ca});
//   web.url("/file.bin")                                     // https://127.0.0.1:PORT/file.bin
//   jorv::testservers::Tinyproxy proxy({.user = "u", .password = "p"});
//   jorv::testservers::Dante socks({.user = "u", .password = "p"});   // SOCKS5 with login
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace jorv::testservers {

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

// A port that was free on 127.0.0.1 (or ::1) a moment ago (bound to port 0 and released).
std::uint16_t free_port(bool ipv6 = false);
// Polls until 127.0.0.1:port (or [::1]:port) accepts a connection; false when `process` exited or the wait
// ran out.
bool wait_for_port(std::uint16_t port, Process& process,
                   std::chrono::milliseconds max = std::chrono::seconds(20), bool ipv6 = false);
// Writes a file (creating folders).
void write_file(const std::filesystem::path& path, std::string_view content);
// Runs a command to its end; its exit status (output goes to `log` when given).
int run_command(const std::vector<std::string>& argv,
                const std::optional<std::filesystem::path>& log = std::nullopt);
// A template from tests/support with each "@KEY@" replaced by its value; throws when one is left unfilled.
std::string fill_template(std::string_view name, const std::map<std::string, std::string>& values);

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

// A proxy's login; none when `user` is empty.
struct ProxyLogin {
    std::optional<std::string> user;
    std::string password;
};

// What every launched server shares: its folder (config, logs), its port and its process.
class Server {
  public:
    std::uint16_t port() const { return port_; }
    // A file of the server's folder, whole (its logs).
    std::string read(const std::filesystem::path& name) const;

  protected:
    struct Launch {
        std::string name;               // for the error
        std::vector<std::string> logs;  // files of its folder shown when it does not start
        bool ipv6 = false;
        std::chrono::milliseconds wait = std::chrono::seconds(20);
    };
    Server();
    // `configure` writes the config for a port and gives the command that serves it. Tried on up to three
    // fresh ports: another process may take a port between its choice and the server's bind.
    void start(const Launch& launch, const std::function<std::vector<std::string>(std::uint16_t)>& configure);
    const std::filesystem::path& dir() const { return dir_.path(); }
    // The command run as root in a mount namespace of its own where `mounts` (file of the folder →
    // system file) are bind-mounted: the login that a server checks against the system's account files
    // exists only there, and nothing on the system changes.
    std::vector<std::string> with_mounts(const std::vector<std::pair<std::string, std::string>>& mounts,
                                         const std::vector<std::string>& argv) const;
    // Private copies of /etc/passwd and /etc/shadow (in the folder) that add `user` with this password.
    void add_login(const std::string& user, const std::string& password,
                   const std::string& passwd_line) const;
    // The crypt(3) hash of a password, by openssl passwd with that scheme ("-6", "-1").
    std::string crypt_hash(const std::string& password, const char* scheme) const;

  private:
    tests::Sandbox dir_;
    std::uint16_t port_ = 0;
    std::optional<Process> process_;
};

class Nginx : public Server {
  public:
    struct Options {
        std::filesystem::path root;  // served as /
        bool https = false;
        const TestCa* ca = nullptr;  // needed for https
        std::string server_extra;    // more directives inside server { } (limit_rate, max_ranges ...)
        std::string http_extra;      // more directives inside http { } (connection caps ...)
    };
    // One logged request: when it ended (seconds since the epoch), its Range header ("-" when none), the
    // status and the body bytes sent.
    struct Logged {
        double at = 0;
        std::string range;
        int status = 0;
        std::uint64_t bytes = 0;
    };
    explicit Nginx(Options options);
    // "http(s)://{host}:{port}{path}"
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
    // Requests are logged when they end.
    std::vector<Logged> requests() const;

  private:
    bool https_ = false;
};

// nginx serving a folder of its own that holds the files given (name under / → bytes), for a test that
// needs a real server's answers about a file:
//   ServedFiles web({{"f.bin", data}}, {.server_extra = "max_ranges 0;"});   web.url("/f.bin")
class ServedFiles {
  public:
    using Files = std::map<std::string, std::string>;
    explicit ServedFiles(const Files& files, Nginx::Options options = {})
        : web_(written(root_, files, std::move(options))) {}
    ServedFiles(const ServedFiles&) = delete;
    ServedFiles& operator=(const ServedFiles&) = delete;
    std::string url(std::string_view path) const { return web_.url(path); }
    std::vector<Nginx::Logged> requests() const { return web_.requests(); }
    const std::filesystem::path& root() const { return root_.path(); }

  private:
    static Nginx::Options written(const jorv::tests::Sandbox& root,
                                  const std::map<std::string, std::string>& files, Nginx::Options options) {
        for (const auto& [name, bytes] : files) write_file(root.path() / name, bytes);
        options.root = root.path();
        return options;
    }
    jorv::tests::Sandbox root_;
    Nginx web_;
};

// An HTTP proxy (GET for http://, CONNECT for https://), with Basic login when a user is given.
class Tinyproxy : public Server {
  public:
    using Options = ProxyLogin;
    explicit Tinyproxy(Options options = {});
    // Lines of its log, to see which requests went through it.
    std::string log() const;
};

// A SOCKS5 proxy (dante). With a user it asks for username/password; that user exists only inside the
// server's own mount namespace (private passwd and shadow files), so the system is left untouched.
class Dante : public Server {
  public:
    using Options = ProxyLogin;
    explicit Dante(Options options = {});
    std::string log() const;
};

}  // namespace jorv::testservers
