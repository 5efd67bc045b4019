#include "tests/servers/launchers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/support/files.hpp"

namespace jorv::testservers {

namespace fs = std::filesystem;

namespace {

fs::path make_unique_dir(const fs::path& parent) {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto p = parent / ("jorv-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(p, ec)) return p;
    }
    throw std::runtime_error("cannot create a temporary folder in " + parent.string());
}

}  // namespace

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}
TempDir::TempDir(const fs::path& parent) : path_(make_unique_dir(parent)) {}
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

static int spawn(const std::vector<std::string>& argv, const std::optional<fs::path>& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string out = output ? output->string() : "/dev/null";
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        setpgid(0, 0);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

Process::Process(std::vector<std::string> argv, std::optional<fs::path> output) : pid_(spawn(argv, output)) {}

bool Process::running() {
    if (reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

Process::~Process() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(-pid_, SIGKILL);
    if (!reaped_) waitpid(pid_, nullptr, 0);
}

int run_command(const std::vector<std::string>& argv, const std::optional<fs::path>& log) {
    int pid = spawn(argv, log);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_port(std::uint16_t port, Process& process, std::chrono::milliseconds max) {
    auto deadline = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process.running()) return false;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

TestCa::TestCa(const fs::path& dir) {
    fs::create_directories(dir);
    ca_cert_ = dir / "ca.pem";
    server_cert_ = dir / "server.pem";
    server_key_ = dir / "server.key";
    auto ca_key = dir / "ca.key";
    auto csr = dir / "server.csr";
    auto ext = dir / "server.ext";
    auto log = dir / "openssl.log";
    write_file(ext,
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    auto check = [&](int rc, const char* what) {
        if (rc != 0)
            throw std::runtime_error(std::string("openssl failed to ") + what + ": " + tests::read_file(log));
    };
    check(run_command({"openssl",
                       "req",
                       "-x509",
                       "-newkey",
                       "ec",
                       "-pkeyopt",
                       "ec_paramgen_curve:P-256",
                       "-nodes",
                       "-keyout",
                       ca_key.string(),
                       "-out",
                       ca_cert_.string(),
                       "-days",
                       "2",
                       "-subj",
                       "/CN=Jorv Test CA",
                       "-addext",
                       "basicConstraints=critical,CA:TRUE",
                       "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"},
                      log),
          "make the CA");
    check(run_command({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", server_key_.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"},
                      log),
          "make the server key");
    check(run_command({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert_.string(), "-CAkey",
                       ca_key.string(), "-CAcreateserial", "-out", server_cert_.string(), "-days", "2",
                       "-extfile", ext.string()},
                      log),
          "sign the server certificate");
}

// ---------------------------------------------------------------------------------------------

Nginx::Nginx(Options o) : https_(o.https) {
    if (o.https && !o.ca) throw std::runtime_error("nginx over https needs a test CA");
    const auto d = dir_.path().string();
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        std::string conf =
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n" +
            "error_log " + d + "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n" +
            "  access_log " + d + "/access.log;\n  client_body_temp_path " + d + "/body;\n" +
            "  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n" +
            "  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n" +
            "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n" +
            "  keepalive_requests 100000;\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
            (o.https ? " ssl" : "") + ";\n    server_name localhost;\n    root " + o.root.string() + ";\n";
        if (o.https)
            conf += "    ssl_certificate " + o.ca->server_cert().string() + ";\n    ssl_certificate_key " +
                    o.ca->server_key().string() + ";\n";
        conf += "    " + o.server_extra + "\n  }\n}\n";
        write_file(dir_.path() / "nginx.conf", conf);
        process_.emplace(
            std::vector<std::string>{"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"},
            dir_.path() / "stderr.log");
        if (wait_for_port(port_, *process_)) return;
        process_.reset();
    }
    throw std::runtime_error("nginx did not start: " + tests::read_file(dir_.path() / "error.log"));
}

std::string Nginx::url(std::string_view path, std::string_view host) const {
    return std::string(https_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
}

// ---------------------------------------------------------------------------------------------

Tinyproxy::Tinyproxy(Options o) {
    const auto d = dir_.path().string();
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\n" +
                           "LogFile \"" + d + "/tinyproxy.log\"\nLogLevel Info\nPidFile \"" + d +
                           "/tinyproxy.pid\"\n" +
                           "MaxClients 100\nAllow 127.0.0.1\nUser nobody\nGroup nogroup\n";
        if (o.user) conf += "BasicAuth " + *o.user + " " + o.password + "\n";
        write_file(dir_.path() / "tinyproxy.conf", conf);
        // The log file must be writable once tinyproxy has dropped to nobody.
        write_file(dir_.path() / "tinyproxy.log", "");
        fs::permissions(dir_.path(), fs::perms::all);
        fs::permissions(dir_.path() / "tinyproxy.log", fs::perms::all);
        process_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"},
                         dir_.path() / "stderr.log");
        if (wait_for_port(port_, *process_)) return;
        process_.reset();
    }
    throw std::runtime_error("tinyproxy did not start: " + tests::read_file(dir_.path() / "stderr.log") +
                             tests::read_file(dir_.path() / "tinyproxy.log"));
}

std::string Tinyproxy::log() const {
    return tests::read_file(dir_.path() / "tinyproxy.log");
}

// ---------------------------------------------------------------------------------------------

Dante::Dante(Options o) {
    const auto d = dir_.path().string();
    std::vector<std::string> argv;
    if (o.user) {
        // The login is checked against the system's user files: give the server private copies that
        // hold the test user, bind-mounted in a mount namespace of its own.
        auto hash_file = dir_.path() / "hash";
        auto pw_file = dir_.path() / "pw";
        write_file(pw_file, o.password + "\n");
        fs::permissions(pw_file, fs::perms::owner_read | fs::perms::owner_write);
        if (run_command({"openssl", "passwd", "-6", "-in", pw_file.string()}, hash_file) != 0)
            throw std::runtime_error("cannot hash the SOCKS password");
        std::string hash = tests::read_file(hash_file);
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
        write_file(dir_.path() / "passwd", tests::read_file("/etc/passwd") + *o.user +
                                               ":x:64999:64999:jorv test:/nonexistent:/usr/sbin/nologin\n");
        write_file(dir_.path() / "shadow",
                   tests::read_file("/etc/shadow") + *o.user + ":" + hash + ":19000:0:99999:7:::\n");
        fs::permissions(dir_.path() / "shadow", fs::perms::owner_read | fs::perms::owner_write);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        std::string conf =
            "logoutput: " + d + "/dante.log\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
            "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " + (o.user ? "username" : "none") +
            "\nuser.privileged: root\nuser.unprivileged: nobody\n"
            "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
            "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n  log: connect error\n}\n";
        write_file(dir_.path() / "danted.conf", conf);
        if (o.user) {
            std::string script = "mount --bind '" + d + "/passwd' /etc/passwd && mount --bind '" + d +
                                 "/shadow' /etc/shadow && exec danted -N 1 -f '" + d + "/danted.conf' -p '" +
                                 d + "/danted.pid'";
            argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", script};
        } else {
            argv = {"danted", "-N", "1", "-f", d + "/danted.conf", "-p", d + "/danted.pid"};
        }
        process_.emplace(argv, dir_.path() / "stderr.log");
        if (wait_for_port(port_, *process_)) return;
        process_.reset();
    }
    throw std::runtime_error("dante did not start: " + tests::read_file(dir_.path() / "stderr.log") +
                             tests::read_file(dir_.path() / "dante.log"));
}

std::string Dante::log() const {
    return tests::read_file(dir_.path() / "dante.log");
}

}  // namespace jorv::testservers
