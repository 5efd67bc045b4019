/*
 * Turns a set of options into a running vsftpd or squid. Each constructor first writes what does
 * not depend on the port, then hands start() a callback that writes the config for a given port
 * and returns the command line. start() may call it again with another port, so the callback
 * rewrites its files from scratch. It runs only while the constructor does, which is why it can
 * capture locals by reference.
 */
#include "tests/servers/ftp_servers.hpp"

#include <stdexcept>

namespace jorv::testservers {

namespace fs = std::filesystem;

// A trial bind: free_port throws when it cannot bind on ::1, and the port it returns is of no
// interest here.
bool has_ipv6_loopback() {
    try {
        free_port(true);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Replaces the mode rather than adding to it, for this folder alone: its parents and the files
// inside keep theirs.
void make_readable(const fs::path& dir) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

Vsftpd::Vsftpd(Options o) : ipv6_(o.ipv6) {
    const auto d = dir().string();
    // vsftpd wants an empty folder owned by root and not writable by others for its unprivileged parts.
    fs::create_directories(dir() / "empty");
    make_readable(dir() / "empty");
    if (o.user) {
        // The x in the password field sends the check to the shadow copy, where add_login puts the
        // hash.
        add_login(*o.user, o.password,
                  *o.user + ":x:64998:64998:jorv ftp test:" + o.user_root.string() + ":/bin/sh");
        write_file(
            dir() / "pam",
            "auth required pam_unix.so\naccount required pam_unix.so\nsession required pam_permit.so\n");
    }
    start({.name = "vsftpd", .logs = {"vsftpd.log"}, .ipv6 = ipv6_}, [&](std::uint16_t port) {
        std::string conf = std::string(ipv6_ ? "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n"
                                             : "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n") +
                           "listen_port=" + std::to_string(port) +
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
        write_file(dir() / "vsftpd.conf", conf + o.extra + "\n");
        // Emptied on each attempt, so log() holds nothing from a port that failed.
        write_file(dir() / "vsftpd.log", "");
        std::vector<std::string> argv{"vsftpd", d + "/vsftpd.conf"};
        if (!o.user) return argv;
        // The PAM target's file name must match pam_service_name above, as PAM looks the rules up
        // by it.
        return with_mounts(
            {{"passwd", "/etc/passwd"}, {"shadow", "/etc/shadow"}, {"pam", "/etc/pam.d/vsftpd"}}, argv);
    });
}

std::string Vsftpd::url(std::string_view path, std::string_view login) const {
    std::string u = "ftp://";
    // Login and path go in as they are, so the caller encodes them and starts the path with a
    // slash.
    if (!login.empty()) u += std::string(login) + "@";
    return u + host() + ":" + std::to_string(port()) + std::string(path);
}

std::string Vsftpd::log() const {
    return read("vsftpd.log");
}

// ---------------------------------------------------------------------------------------------

Squid::Squid(Options o) {
    const auto d = dir().string();
    // squid drops to its own user: its logs must stay writable.
    fs::permissions(dir(), fs::perms::all);
    if (o.user) {
        write_file(dir() / "passwd", *o.user + ":" + crypt_hash(o.password, "-1") + "\n");
        fs::permissions(dir() / "passwd", fs::perms::all);
    }
    start({.name = "squid", .logs = {"cache.log"}, .wait = std::chrono::seconds(30)},
          [&](std::uint16_t port) {
              // With cache deny all, replies are not stored for later requests; ftp_epsv off makes
              // squid use PASV.
              std::string conf =
                  "http_port 127.0.0.1:" + std::to_string(port) + "\npid_filename " + d +
                  "/squid.pid\ncache_log " + d + "/cache.log\naccess_log stdio:" + d +
                  "/access.log\ncache_store_log none\ncache deny all\ncache_mem 8 MB\ncoredump_dir " + d +
                  "\nnetdb_filename none\npinger_enable off\nshutdown_lifetime 0 seconds\n"
                  "logfile_rotate 0\nftp_passive on\nftp_epsv off\nforwarded_for delete\n"
                  "acl local src 127.0.0.1/32\n";
              // The first matching rule decides, and the ACLs on one line must all hold, so the
              // closing deny all catches requests from elsewhere or without a valid login.
              if (o.user) {
                  conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d +
                          "/passwd\nauth_param basic realm jorv-test\nacl authed proxy_auth REQUIRED\n"
                          "http_access allow local authed\n";
              } else {
                  conf += "http_access allow local\n";
              }
              write_file(dir() / "squid.conf", conf + "http_access deny all\n");
              for (const char* f : {"cache.log", "access.log"}) {
                  write_file(dir() / f, "");
                  fs::permissions(dir() / f, fs::perms::all);
              }
              // -N keeps squid from going to the background, so the pid that Process holds stays
              // the server's.
              return std::vector<std::string>{"squid", "-N", "-f", d + "/squid.conf"};
          });
}

std::string Squid::access_log() const {
    return read("access.log");
}

}  // namespace jorv::testservers
