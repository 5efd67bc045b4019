#include "tests/servers/ftp_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "tests/support/files.hpp"

namespace jorv::testservers {

namespace fs = std::filesystem;

namespace {

int socket6(std::uint16_t port, bool do_bind) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    int rc = do_bind ? bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                     : connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t free_port6() {
    int fd = socket6(0, true);
    if (fd < 0) throw std::runtime_error("cannot bind a port on ::1");
    sockaddr_in6 addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin6_port);
}

bool wait_for_port6(std::uint16_t port, Process& process) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process.running()) return false;
        int fd = socket6(port, false);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string crypt_hash(const fs::path& dir, const std::string& password, const char* scheme) {
    auto pw_file = dir / "pw.txt";
    auto hash_file = dir / "hash.txt";
    write_file(pw_file, password + "\n");
    fs::permissions(pw_file, fs::perms::owner_read | fs::perms::owner_write);
    if (run_command({"openssl", "passwd", scheme, "-in", pw_file.string()}, hash_file) != 0)
        throw std::runtime_error("cannot hash a test password");
    std::string hash = tests::read_file(hash_file);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    fs::remove(pw_file);
    fs::remove(hash_file);
    return hash;
}

}  // namespace

bool has_ipv6_loopback() {
    int fd = socket6(0, true);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void make_readable(const fs::path& dir) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

Vsftpd::Vsftpd(Options o) : ipv6_(o.ipv6) {
    const auto d = dir_.path().string();
    // vsftpd wants an empty folder owned by root and not writable by others for its unprivileged parts.
    fs::create_directories(dir_.path() / "empty");
    make_readable(dir_.path() / "empty");
    std::vector<std::string> argv_prefix;
    if (o.user) {
        // The login user lives in private copies of the account and PAM files, bind-mounted in a mount
        // namespace of the server's own: nothing on the system changes.
        std::string hash = crypt_hash(dir_.path(), o.password, "-6");
        write_file(dir_.path() / "passwd", tests::read_file("/etc/passwd") + *o.user +
                                               ":x:64998:64998:jorv ftp test:" + o.user_root.string() +
                                               ":/bin/sh\n");
        write_file(dir_.path() / "shadow",
                   tests::read_file("/etc/shadow") + *o.user + ":" + hash + ":19000:0:99999:7:::\n");
        fs::permissions(dir_.path() / "shadow", fs::perms::owner_read | fs::perms::owner_write);
        write_file(
            dir_.path() / "pam",
            "auth required pam_unix.so\naccount required pam_unix.so\nsession required pam_permit.so\n");
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = ipv6_ ? free_port6() : free_port();
        std::string conf = std::string(ipv6_ ? "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n"
                                             : "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n") +
                           "listen_port=" + std::to_string(port_) +
                           "\nbackground=NO\nrun_as_launching_user=NO\nseccomp_sandbox=NO\nisolate=NO\n"
                           "isolate_network=NO\nwrite_enable=NO\nconnect_from_port_20=NO\npasv_enable=YES\n"
                           "port_enable=NO\nanonymous_enable=YES\nno_anon_password=YES\nanon_root=" +
                           o.anon_root.string() +
                           "\nftp_username=ftp\nnopriv_user=nobody\nsecure_chroot_dir=" + d +
                           "/empty\nxferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
                           "vsftpd_log_file=" +
                           d +
                           "/vsftpd.log\nuse_localtime=NO\nmax_per_ip=0\nmax_clients=0\n"
                           "dirmessage_enable=NO\nhide_ids=YES\n";
        if (o.user)
            conf += "local_enable=YES\npam_service_name=vsftpd\nchroot_local_user=YES\nlocal_root=" +
                    o.user_root.string() + "\n";
        else
            conf += "local_enable=NO\n";
        conf += o.extra + "\n";
        write_file(dir_.path() / "vsftpd.conf", conf);
        write_file(dir_.path() / "vsftpd.log", "");
        std::vector<std::string> argv;
        if (o.user) {
            std::string script = "mount --bind '" + d + "/passwd' /etc/passwd && mount --bind '" + d +
                                 "/shadow' /etc/shadow && mount --bind '" + d +
                                 "/pam' /etc/pam.d/vsftpd && exec vsftpd '" + d + "/vsftpd.conf'";
            argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", script};
        } else {
            argv = {"vsftpd", d + "/vsftpd.conf"};
        }
        process_.emplace(argv, dir_.path() / "stderr.log");
        if (ipv6_ ? wait_for_port6(port_, *process_) : wait_for_port(port_, *process_)) return;
        process_.reset();
    }
    throw std::runtime_error("vsftpd did not start: " + tests::read_file(dir_.path() / "stderr.log") +
                             tests::read_file(dir_.path() / "vsftpd.log"));
}

std::string Vsftpd::url(std::string_view path, std::string_view login) const {
    std::string u = "ftp://";
    if (!login.empty()) u += std::string(login) + "@";
    return u + host() + ":" + std::to_string(port_) + std::string(path);
}

std::string Vsftpd::log() const {
    return tests::read_file(dir_.path() / "vsftpd.log");
}

// ---------------------------------------------------------------------------------------------

Squid::Squid(Options o) {
    const auto d = dir_.path().string();
    // squid drops to its own user: its logs must stay writable.
    fs::permissions(dir_.path(), fs::perms::all);
    if (o.user) {
        write_file(dir_.path() / "passwd", *o.user + ":" + crypt_hash(dir_.path(), o.password, "-1") + "\n");
        fs::permissions(dir_.path() / "passwd", fs::perms::all);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        std::string conf =
            "http_port 127.0.0.1:" + std::to_string(port_) + "\npid_filename " + d +
            "/squid.pid\ncache_log " + d + "/cache.log\naccess_log stdio:" + d +
            "/access.log\ncache_store_log none\ncache deny all\ncache_mem 8 MB\ncoredump_dir " + d +
            "\nnetdb_filename none\npinger_enable off\nshutdown_lifetime 0 seconds\n"
            "logfile_rotate 0\nftp_passive on\nftp_epsv off\nforwarded_for delete\n"
            "acl local src 127.0.0.1/32\n";
        if (o.user) {
            conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d +
                    "/passwd\nauth_param basic realm jorv-test\nacl authed proxy_auth REQUIRED\n"
                    "http_access allow local authed\n";
        } else {
            conf += "http_access allow local\n";
        }
        conf += "http_access deny all\n";
        write_file(dir_.path() / "squid.conf", conf);
        for (const char* f : {"cache.log", "access.log"}) {
            write_file(dir_.path() / f, "");
            fs::permissions(dir_.path() / f, fs::perms::all);
        }
        process_.emplace(std::vector<std::string>{"squid", "-N", "-f", d + "/squid.conf"},
                         dir_.path() / "stderr.log");
        if (wait_for_port(port_, *process_, std::chrono::seconds(30))) return;
        process_.reset();
    }
    throw std::runtime_error("squid did not start: " + tests::read_file(dir_.path() / "stderr.log") +
                             tests::read_file(dir_.path() / "cache.log"));
}

std::string Squid::access_log() const {
    return tests::read_file(dir_.path() / "access.log");
}

}  // namespace jorv::testservers
