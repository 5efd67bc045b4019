/*
 * Serves in-memory files over FTP on a loopback address and misbehaves as its options ask. Each
 * control connection runs one coroutine that reads a command line, records it, picks a reply and
 * sends it, so commands are answered strictly in order. A download needs an accepted PASS, then
 * EPSV or PASV to open a data port, then optionally REST, then RETR. Files, recorded commands and
 * the transfer count are shared by the sessions and the test's own calls, under one mutex that is
 * never held across a suspension.
 */
#include "tests/servers/ftp_fault_server.hpp"

#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "common/async.hpp"
#include "tests/servers/listener.hpp"

namespace jorv::testservers {

using asio::ip::tcp;
using common::Task;
using common::use_tuple;

struct FtpFaultServer::Impl {
    FtpFaultOptions options;

    // Guards files, sessions and retrs. The options need no lock because they are set before the
    // listener exists and only read afterwards.
    mutable std::mutex mutex;
    std::map<std::string, std::string> files;
    std::vector<std::vector<std::string>> sessions;
    std::size_t retrs = 0;
    std::optional<Listener> listener;  // the last member: stopped before what its sessions use goes

    // Hands out a copy, so a transfer keeps its content even if set_file replaces the file
    // meanwhile.
    std::optional<std::string> file(const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }

    // Whether this transfer is one of the first that break off.
    bool faulty() {
        // Counts transfers across all sessions; a RETR refused before its data connection opens
        // does not count.
        std::lock_guard lock(mutex);
        return retrs++ < options.faulty_retrs;
    }

    // Sends the body, or breaks off part way; false when the transfer failed.
    Task<bool> transfer(tcp::socket& data, std::string_view body) {
        using Cut = FtpFaultOptions::Cut;
        // faulty() comes first so that a short body uses up a faulty turn too. With cut_after 100,
        // a 5000-byte body stops after 100 bytes, while one of exactly 100 goes out whole.
        bool cut = faulty() && body.size() > options.cut_after;
        if (cut) body = body.substr(0, options.cut_after);
        auto [wec, written] = co_await asio::async_write(data, asio::buffer(body), use_tuple);
        std::error_code ignored;
        // Silence lasts until the client sends something or closes its end; only then does the
        // session go on to its 426 reply.
        if (cut && options.cut == Cut::Stall) {
            char byte;
            co_await data.async_read_some(asio::buffer(&byte, 1), use_tuple);
        }
        if (cut && options.cut == Cut::Reset) {
            // Lingering for zero seconds turns the close into a TCP reset, so it must be set
            // before close.
            data.set_option(asio::socket_base::linger(true, 0), ignored);
            data.close(ignored);
            co_return false;
        }
        // The end of the data connection marks the end of the file, so after a plain cut only the
        // 426 reply tells the client that data is missing.
        data.shutdown(tcp::socket::shutdown_both, ignored);
        data.close(ignored);
        co_return !wec && !cut;
    }

    // The session's list is made at acceptance, so the lists stand in the order of the connections.
    Task<void> accept(tcp::socket socket) {
        // This is a plain function, not a coroutine, so the index is taken during the call itself,
        // however late the returned task runs.
        std::size_t index;
        {
            std::lock_guard lock(mutex);
            index = sessions.size();
            sessions.emplace_back();
        }
        return session(std::move(socket), index);
    }

    // Takes the line by value so that the buffer lives in the coroutine until the write ends. The
    // delay applies to every reply, the greeting and the 150 included.
    Task<bool> send(tcp::socket& s, std::string line) {
        if (options.reply_delay.count() > 0) {
            asio::steady_timer t(s.get_executor());
            t.expires_after(options.reply_delay);
            co_await t.async_wait(use_tuple);
        }
        line += "\r\n";
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(line), use_tuple);
        co_return !ec;
    }

    Task<void> session(tcp::socket control, std::size_t index) {
        std::string in;
        std::string user;
        bool logged_in = false;
        std::uint64_t rest = 0;
        std::optional<tcp::acceptor> passive;
        if (!co_await send(control, "220 jorv fault ftp")) co_return;
        for (;;) {
            auto [ec, n] =
                co_await asio::async_read_until(control, asio::dynamic_buffer(in), "\r\n", use_tuple);
            if (ec) co_return;
            // n counts the line end too: "SIZE /a" arrives as 9 bytes and leaves 7. Bytes past n
            // stay in the buffer for the next round, so pipelined commands are kept.
            std::string line = in.substr(0, n - 2);
            in.erase(0, n);
            {
                // Looked up by index each time, since a new connection can reallocate the outer
                // vector.
                std::lock_guard lock(mutex);
                sessions[index].push_back(line);
            }
            auto space = line.find(' ');
            std::string verb = line.substr(0, space);
            std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
            std::string answer;
            if (verb == "USER") {
                user = arg;
                answer = "331 Please specify the password.";
            } else if (verb == "PASS") {
                bool ok = options.user ? (user == *options.user && arg == options.password) : true;
                logged_in = ok;
                answer = ok ? "230 Login successful." : "530 Login incorrect.";
            } else if (!logged_in && verb != "QUIT") {
                answer = "530 Please login with USER and PASS.";
            } else if (verb == "TYPE") {
                answer = "200 Switching to Binary mode.";
            } else if (verb == "SIZE") {
                auto f = file(arg);
                answer = options.no_size ? "502 SIZE not implemented."
                         : f             ? "213 " + std::to_string(f->size())
                                         : "550 Could not get file size.";
            } else if (verb == "MDTM") {
                answer = (options.mdtm && file(arg)) ? "213 " + *options.mdtm
                                                     : "550 Could not get file modification time.";
            } else if (verb == "EPSV" || verb == "PASV") {
                if (verb == "EPSV" && options.refuse_epsv) {
                    answer = "500 Unknown command.";
                } else {
                    auto local = control.local_endpoint();
                    // Port 0 lets the system choose. The acceptor listens at once, so a client may
                    // connect before it sends RETR; a repeated EPSV or PASV replaces the earlier
                    // port.
                    passive.emplace(control.get_executor(), tcp::endpoint(local.address(), 0));
                    auto p = passive->local_endpoint().port();
                    if (verb == "EPSV") {
                        answer = "229 Entering Extended Passive Mode (|||" + std::to_string(p) + "|)";
                    } else {
                        std::string host = options.bogus_pasv_address ? "10,255,255,1" : "127,0,0,1";
                        // The port travels as two bytes: 50000 becomes 195,80, as 195 * 256 + 80.
                        answer = "227 Entering Passive Mode (" + host + "," + std::to_string(p / 256) + "," +
                                 std::to_string(p % 256) + ").";
                    }
                }
            } else if (verb == "REST") {
                std::uint64_t v = 0;
                std::from_chars(arg.data(), arg.data() + arg.size(), v);
                if (options.refuse_rest) {
                    answer = "502 REST not implemented.";
                } else {
                    // The offset survives other commands and refused RETRs until a transfer uses
                    // it.
                    rest = v;
                    answer = "350 Restart position accepted (" + std::to_string(v) + ").";
                }
            } else if (verb == "RETR") {
                auto f = file(arg);
                if (!passive) {
                    answer = "425 Use PORT or PASV first.";
                } else if (!f) {
                    answer = "550 Failed to open file.";
                    passive.reset();
                } else {
                    // Sent before accepting, because a client may wait for the 150 before it
                    // connects.
                    if (!co_await send(control, "150 Opening BINARY mode data connection.")) co_return;
                    auto [aec, data] = co_await passive->async_accept(use_tuple);
                    // Each data port serves one transfer; the next RETR needs a new EPSV or PASV.
                    passive.reset();
                    if (aec) co_return;
                    std::string_view body = *f;
                    // Clamped because remove_prefix must not exceed the size: an offset of 300
                    // into 200 bytes sends an empty body.
                    body.remove_prefix(std::min<std::uint64_t>(rest, body.size()));
                    rest = 0;
                    bool sent = co_await transfer(data, body);
                    answer = sent ? "226 Transfer complete." : "426 Failure writing network stream.";
                }
            } else if (verb == "QUIT") {
                co_await send(control, "221 Goodbye.");
                co_return;
            } else {
                answer = "502 Command not implemented.";
            }
            if (!co_await send(control, answer)) co_return;
        }
    }
};

FtpFaultServer::FtpFaultServer(FtpFaultOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    // Started last, once the options are in place. The handler holds a raw pointer, as a shared
    // one would make Impl keep itself alive.
    impl_->listener.emplace(impl_->options.ipv6 ? "::1" : "127.0.0.1",
                            std::bind_front(&Impl::accept, impl_.get()));
}

FtpFaultServer::~FtpFaultServer() = default;

std::uint16_t FtpFaultServer::port() const {
    return impl_->listener->port();
}

// The login is inserted as given, without escaping, and the path must bring its own leading slash.
std::string FtpFaultServer::url(std::string_view path, std::string_view login) const {
    std::string u = "ftp://";
    if (!login.empty()) u += std::string(login) + "@";
    u += impl_->options.ipv6 ? "[::1]" : "127.0.0.1";
    return u + ":" + std::to_string(impl_->listener->port()) + std::string(path);
}

void FtpFaultServer::set_file(std::string path, std::string content) {
    std::lock_guard lock(impl_->mutex);
    impl_->files[std::move(path)] = std::move(content);
}

std::vector<std::vector<std::string>> FtpFaultServer::sessions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions;
}

}  // namespace jorv::testservers
