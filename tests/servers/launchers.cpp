/*
 * Runs commands as child processes and builds the test servers on top of them. spawn forks a
 * command into its own process group, Process owns and reaps it, and Server::start joins that with
 * a free port and a poll until the port answers. A launcher's constructor prepares its files and
 * gives start() a callback that writes the config for one port and returns the command. process_
 * is declared after dir_ and so destroyed before it: the server is stopped while its folder object
 * still exists.
 */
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
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/files.hpp"

namespace jorv::testservers {

namespace fs = std::filesystem;

namespace {

// Binds a TCP socket to the loopback address or connects it there, so free_port and wait_for_port
// share one address setup. The caller closes the descriptor it gets; on failure the socket is
// already closed and the result is -1.
int loopback_socket(std::uint16_t port, bool ipv6, bool do_bind) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        len = sizeof *a;
    }
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    if ((do_bind ? bind(fd, addr, len) : connect(fd, addr, len)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// An existing file is truncated in place and keeps its mode, so permissions set on it survive a
// rewrite by a later attempt of start(). A bare file name has no parent and skips the folder step.
void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The argument array and the output path are built before fork, so the child need not allocate:
// another thread could have held the heap lock at the fork, and the child would hang on it.
static int spawn(const std::vector<std::string>& argv, const std::optional<fs::path>& output) {
    std::vector<char*> args;
    // execvp takes non-const pointers but does not write through them. They point into argv, which
    // outlives this call, and the array must end in a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string out = output ? output->string() : "/dev/null";
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Parent and child both set the group, since either may run first: it has to exist before
        // the command runs and before the parent signals -pid.
        setpgid(0, 0);
        // Output is appended, so stderr.log gathers what every attempt of start() printed.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stream buffers copied from the test program. 127 is
        // the shell's code for a command not found, and run_command passes it on.
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

Process::Process(std::vector<std::string> argv, std::optional<fs::path> output) : pid_(spawn(argv, output)) {}

bool Process::running() {
    if (reaped_) return false;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has exited. After
    // that the system may reuse the pid, so reaped_ blocks a second wait.
    if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

Process::~Process() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    // 100 polls of 20 ms give the child about 2 seconds to exit on SIGTERM. SIGKILL then goes to
    // the whole group even if the child has gone, for workers that outlived it.
    for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(-pid_, SIGKILL);
    if (!reaped_) waitpid(pid_, nullptr, 0);
}

// Waits without a time limit. A command that exits with 3 gives 3; one ended by a signal has no
// exit status and gives -1.
int run_command(const std::vector<std::string>& argv, const std::optional<fs::path>& log) {
    int pid = spawn(argv, log);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint16_t free_port(bool ipv6) {
    int fd = loopback_socket(0, ipv6, true);
    if (fd < 0)
        throw std::runtime_error(ipv6 ? "cannot bind a port on ::1" : "cannot bind a port on 127.0.0.1");
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // The kernel chose the port at bind, and getsockname is how it is learned. Once the socket is
    // closed nothing reserves the port, which is why start() tries more than once.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

bool wait_for_port(std::uint16_t port, Process& process, std::chrono::milliseconds max, bool ipv6) {
    auto deadline = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before each connect, so a server that exits on a bad config ends the wait at
        // once instead of using up `max`.
        if (!process.running()) return false;
        // The probe is a real connection, closed without sending anything, so the server may note
        // it in its log before a test's first request.
        int fd = loopback_socket(port, ipv6, false);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Keys are applied in map order, so a mark inside an inserted value is filled too when its key
// sorts later. Empty text counts as a failed read.
std::string fill_template(std::string_view name, const std::map<std::string, std::string>& values) {
    auto path = fs::path(JORV_SOURCE_DIR) / "tests" / "support" / name;
    std::string text = tests::read_file(path);
    if (text.empty()) throw std::runtime_error("cannot read " + path.string());
    for (const auto& [key, value] : values) {
        const std::string mark = "@" + key + "@";
        // The search resumes after the inserted value, so a value containing its own mark cannot
        // loop forever: "@DIR@" found at 10 and replaced by "/tmp/x" (6 characters) continues at
        // 16.
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    // Runs on the finished text, so a value of this shape also throws. Keys need to be capitals
    // and underscores for a forgotten one to be noticed here.
    static const std::regex left("@[A-Z_]+@");
    if (std::smatch m; std::regex_search(text, m, left))
        throw std::runtime_error(std::string(name) + ": " + m.str() + " is not filled");
    return text;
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
    // The names go into subjectAltName because clients match the host against it, and a host given
    // as an address matches only an IP entry.
    write_file(ext,
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    // The openssl steps append to one log, so the error also shows the output of the steps before
    // the one that failed.
    auto check = [&](int rc, const char* what) {
        if (rc != 0)
            throw std::runtime_error(std::string("openssl failed to ") + what + ": " + tests::read_file(log));
    };
    // Makes the CA key and its self-signed certificate together. -nodes leaves the key
    // unencrypted; otherwise openssl would ask for a passphrase, and stdin is /dev/null.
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
    // Needs the files of both steps above: the CA's certificate and key to sign with, and the
    // request that carries the server's public key.
    check(run_command({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert_.string(), "-CAkey",
                       ca_key.string(), "-CAcreateserial", "-out", server_cert_.string(), "-days", "2",
                       "-extfile", ext.string()},
                      log),
          "sign the server certificate");
}

// ---------------------------------------------------------------------------------------------

Server::Server() = default;

// The config is written before the process starts, as configure() is evaluated to make Process's
// argument. A server that keeps running without listening costs the full wait on each attempt: up
// to three times 20 seconds by default.
void Server::start(const Launch& launch,
                   const std::function<std::vector<std::string>(std::uint16_t)>& configure) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port(launch.ipv6);
        process_.emplace(configure(port_), dir() / "stderr.log");
        if (wait_for_port(port_, *process_, launch.wait, launch.ipv6)) return;
        // Stops the failed server before the next attempt rewrites the config and logs it may
        // still be using.
        process_.reset();
    }
    std::string logs;
    for (const auto& name : launch.logs) logs += read(name);
    throw std::runtime_error(launch.name + " did not start: " + read("stderr.log") + logs);
}

std::string Server::read(const fs::path& name) const {
    return tests::read_file(dir() / name);
}

// For passwd in /tmp/x and the command danted, the script reads: mount --bind '/tmp/x/passwd'
// /etc/passwd && exec 'danted'. A failed mount keeps the server from starting, and exec makes it
// take over the shell's pid, which Process signals and waits for. Folder paths and arguments must
// not contain a single quote.
std::vector<std::string> Server::with_mounts(const std::vector<std::pair<std::string, std::string>>& mounts,
                                             const std::vector<std::string>& argv) const {
    std::string script;
    for (const auto& [file, target] : mounts)
        script += "mount --bind '" + (dir() / file).string() + "' " + target + " && ";
    script += "exec";
    for (const auto& a : argv) script += " '" + a + "'";
    return {"unshare", "-m", "--propagation", "private", "sh", "-c", script};
}

std::string Server::crypt_hash(const std::string& password, const char* scheme) const {
    auto pw_file = dir() / "pw.txt";
    auto hash_file = dir() / "hash.txt";
    // The password reaches openssl through a file, so it does not show among the command's
    // arguments.
    write_file(pw_file, password + "\n");
    fs::permissions(pw_file, fs::perms::owner_read | fs::perms::owner_write);
    if (run_command({"openssl", "passwd", scheme, "-in", pw_file.string()}, hash_file) != 0)
        throw std::runtime_error("cannot hash a test password");
    // The line end must go, because callers put the hash inside a line of a passwd or shadow file.
    std::string hash = tests::read_file(hash_file);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    fs::remove(pw_file);
    // spawn appends to its output file, so a hash left here would come back in front of the next
    // one.
    fs::remove(hash_file);
    return hash;
}

// The new line is added to the system's own entries, so accounts the server itself uses, such as
// nobody, still resolve once the copies are mounted. passwd_line must name the same `user` as the
// shadow entry.
void Server::add_login(const std::string& user, const std::string& password,
                       const std::string& passwd_line) const {
    std::string hash = crypt_hash(password, "-6");
    write_file(dir() / "passwd", tests::read_file("/etc/passwd") + passwd_line + "\n");
    write_file(dir() / "shadow",
               tests::read_file("/etc/shadow") + user + ":" + hash + ":19000:0:99999:7:::\n");
    fs::permissions(dir() / "shadow", fs::perms::owner_read | fs::perms::owner_write);
}

// ---------------------------------------------------------------------------------------------

Nginx::Nginx(Options o) : https_(o.https) {
    // Has to come first, as o.ca is dereferenced below.
    if (o.https && !o.ca) throw std::runtime_error("nginx over https needs a test CA");
    const auto d = dir().string();
    std::string server = o.server_extra;
    if (o.https)
        server += "\n    ssl_certificate " + o.ca->server_cert().string() + ";\n    ssl_certificate_key " +
                  o.ca->server_key().string() + ";";
    start({.name = "nginx", .logs = {"error.log"}}, [&](std::uint16_t port) {
        write_file(dir() / "nginx.conf",
                   fill_template("nginx.conf.in",
                                 {{"DIR", d},
                                  {"LISTEN", "127.0.0.1:" + std::to_string(port) + (o.https ? " ssl" : "")},
                                  {"ROOT", o.root.string()},
                                  {"HTTP", o.http_extra},
                                  {"SERVER", server}}));
        // -e names the error log for the time before the config is read, so a config error also
        // ends up in the folder, where start() looks for it.
        return std::vector<std::string>{"nginx",           "-p", d + "/",         "-c",
                                        d + "/nginx.conf", "-e", d + "/error.log"};
    });
}

std::string Nginx::url(std::string_view path, std::string_view host) const {
    return std::string(https_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port()) +
           std::string(path);
}

std::vector<Nginx::Logged> Nginx::requests() const {
    std::vector<Logged> out;
    std::istringstream in(read("access.log"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Logged l;
        // Fields are split at whitespace: "1700000000.5 bytes=0-99 206 100" gives range
        // "bytes=0-99", status 206 and 100 bytes. A line where one of the four cannot be read is
        // left out.
        fields >> l.at >> l.range >> l.status >> l.bytes;
        if (fields) out.push_back(l);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

Tinyproxy::Tinyproxy(Options o) {
    // The log file must be writable once tinyproxy has dropped to nobody.
    write_file(dir() / "tinyproxy.log", "");
    // The folder is opened up too, since nobody must be able to pass through it to reach the log.
    fs::permissions(dir(), fs::perms::all);
    fs::permissions(dir() / "tinyproxy.log", fs::perms::all);
    start({.name = "tinyproxy", .logs = {"tinyproxy.log"}}, [&](std::uint16_t port) {
        // LOGIN is passed even without a user, as an empty string, because fill_template throws on
        // a mark left in the text.
        write_file(dir() / "tinyproxy.conf",
                   fill_template("tinyproxy.conf.in",
                                 {{"PORT", std::to_string(port)},
                                  {"DIR", dir().string()},
                                  {"LOGIN", o.user ? "BasicAuth " + *o.user + " " + o.password : ""}}));
        return std::vector<std::string>{"tinyproxy", "-d", "-c", (dir() / "tinyproxy.conf").string()};
    });
}

std::string Tinyproxy::log() const {
    return read("tinyproxy.log");
}

// ---------------------------------------------------------------------------------------------

Dante::Dante(Options o) {
    const auto d = dir().string();
    // The login is checked against the system's user files.
    if (o.user)
        add_login(*o.user, o.password, *o.user + ":x:64999:64999:jorv test:/nonexistent:/usr/sbin/nologin");
    start({.name = "dante", .logs = {"dante.log"}}, [&](std::uint16_t port) {
        // Clients are let in from loopback only, and only for CONNECT. socksmethod decides whether
        // they must log in; clientmethod, which applies before the SOCKS exchange, asks for
        // nothing.
        write_file(
            dir() / "danted.conf",
            "logoutput: " + d + "/dante.log\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " + (o.user ? "username" : "none") +
                "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
                "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n"
                "  log: connect error\n}\n");
        // Without -D danted stays in the foreground, and -p keeps its pid file in this folder,
        // apart from any other instance.
        std::vector<std::string> argv{"danted", "-N", "1", "-f", d + "/danted.conf", "-p", d + "/danted.pid"};
        return o.user ? with_mounts({{"passwd", "/etc/passwd"}, {"shadow", "/etc/shadow"}}, argv) : argv;
    });
}

std::string Dante::log() const {
    return read("dante.log");
}

}  // namespace jorv::testservers
