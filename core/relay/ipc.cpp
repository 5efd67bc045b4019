// The relay server's transport: the listener, ipc.json, the authentication exchange, the line framing
// with its limits, and each connection's reader and writer.
#include "core/relay/ipc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/async.hpp"
#include "common/fs.hpp"
#include "common/json_nesting.hpp"
#include "common/log.hpp"
#include "common/sock_diag.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/manager/inner.hpp"
#include "core/relay/hub.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"

namespace jorv::core::ipc {
namespace {

using asio::ip::tcp;
using common::Task;
using common::use_tuple;

spdlog::logger& log() {
    return common::log::get("relay");
}

// A read of one line: the line, the end of the stream, or an error text.
struct LineRead {
    // End is the default, so a plain LineRead{} reports the end of the stream. The text is the
    // line for Line and the reason for Error.
    enum class Kind { Line, End, Error } kind = Kind::End;
    std::string text;
};

// Lines from the read half of a connection, through an 8 KiB read buffer.
class LineReader {
  public:
    // Keeps a reference, so the socket must outlive the reader and stay where it is.
    explicit LineReader(tcp::socket& socket) : socket_(socket) {}

    // Serves a line from pending_ if one is complete and reads the socket otherwise. Bytes after
    // the line feed stay for the next call, so several lines arriving together are returned one by
    // one.
    Task<LineRead> read_line(std::size_t limit) {
        // Marks how far the search has come, so a long line is not scanned from its start again
        // after every read.
        std::size_t scanned = 0;
        for (;;) {
            auto lf = pending_.find('\n', scanned);
            if (lf != std::string::npos) {
                // The limit does not count the line feed: with a limit of 10, ten bytes and a line
                // feed pass and eleven do not. The long line stays in pending_, so callers have to
                // end the connection.
                if (lf > limit) co_return LineRead{LineRead::Kind::Error, "message too long"};
                std::string line = common::utf8::lossy(std::string_view(pending_).substr(0, lf));
                pending_.erase(0, lf + 1);
                co_return LineRead{LineRead::Kind::Line, std::move(line)};
            }
            scanned = pending_.size();
            // Checked before reading more, so a peer that sends no line feed cannot grow the
            // buffer by more than one 8192-byte read beyond the limit.
            if (pending_.size() > limit) co_return LineRead{LineRead::Kind::Error, "message too long"};
            // A last line without a line feed is still delivered; the next call finds pending_
            // empty and reports End.
            if (ended_) {
                if (pending_.empty()) co_return LineRead{};
                std::string line = common::utf8::lossy(pending_);
                pending_.clear();
                co_return LineRead{LineRead::Kind::Line, std::move(line)};
            }
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), use_tuple);
            if (ec == asio::error::eof) {
                ended_ = true;
            } else if (ec) {
                co_return LineRead{LineRead::Kind::Error, ec.message()};
            } else {
                pending_.append(buffer_.data(), n);
            }
        }
    }

  private:
    tcp::socket& socket_;
    std::array<char, 8192> buffer_{};
    std::string pending_;
    bool ended_ = false;
};

Task<std::error_code> write_all(tcp::socket& socket, std::string_view bytes) {
    // The task holds just a view, so the caller's bytes must stay alive until the write has
    // finished.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    co_return ec;
}

// Connections that have not authenticated yet, past which new ones are closed at once.
constexpr int kMaxUnauthenticated = 64;
// Bytes of answers waiting for a client that does not read them, past which the client is closed.
constexpr std::size_t kMaxQueued = 64u * 1024 * 1024;

// The only task that writes to the socket once the connection is registered.
Task<void> write_loop(tcp::socket socket, std::shared_ptr<LineQueue> queue, std::shared_ptr<rt::Signal> wake,
                      rt::CancelToken stop, std::shared_ptr<std::atomic<std::size_t>> queued) {
    for (;;) {
        // Popping comes before the closed check, so lines queued before finish() are still
        // written.
        if (auto line = queue->pop()) {
            *queued -= std::min(queued->load(), line->size());
            line->push_back('\n');
            auto write = write_all(socket, *line);
            auto stopped = stop.wait();
            auto outcome = co_await common::race(std::move(write), std::move(stopped));
            // Ends the loop when the stop token won the race or the write returned an error.
            if (outcome.index() == 1 || std::get<0>(outcome)) break;
            continue;
        }
        if (queue->closed() || stop.cancelled()) break;
        auto woken = wake->wait();
        auto stopped = stop.wait();
        co_await common::race(std::move(woken), std::move(stopped));
    }
    // Makes further pushes return false, so texts do not pile up in a queue that no longer has a
    // writer.
    queue->close();
    std::error_code ignored;
    // shutdown acts on the connection and not on this descriptor alone, so the peer sees the end
    // of the stream even while the reader still holds its own descriptor.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

nlohmann::json too_deep_verdict() {
    return verdict(nullptr, false,
                   fmt::format("the message nests deeper than {} levels", common::json::kLineNesting));
}

bool authenticates(const std::string& line, const std::string& token) {
    auto value = common::json::parse_line(line);
    if (value.is_discarded() || !value.is_object()) return false;
    // The types are tested before get_ref, which throws on a mismatch. A malformed message is thus
    // refused like a wrong token.
    auto type = value.find("type");
    if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "auth")
        return false;
    auto given = value.find("token");
    if (given == value.end() || !given->is_string()) return false;
    return token_matches(given->get_ref<const std::string&>(), token);
}

// The read half stays with this task; the write half is a second descriptor of the same socket, so
// each half is touched by one task only.
Task<void> handle_connection(std::shared_ptr<Inner> inner, IpcHub& hub, std::string token, tcp::socket socket,
                             std::shared_ptr<std::atomic<int>> unauthenticated) {
    const auto started = std::chrono::steady_clock::now();
    // Gives back the place that serve() counted, exactly once: through done() after
    // authentication, or through the destructor on an early return. Resetting the pointer turns a
    // second call into a no-op.
    struct Authenticating {
        std::shared_ptr<std::atomic<int>> count;
        void done() {
            if (count) --*count;
            count.reset();
        }
        ~Authenticating() { done(); }
    } authenticating{std::move(unauthenticated)};
    std::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto closing = inner->closing().child();
    LineReader reader(socket);

    // Authentication, bounded by 5 seconds from the start of the task.
    std::string failure;
    std::string first;
    {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(started + std::chrono::seconds(5));
        auto read = reader.read_line(kAuthLineLimit);
        auto expiry = timer.async_wait(use_tuple);
        auto stopped = closing.wait();
        // The position in the race tells the outcome: 0 is the read, 1 the timer, 2 the engine
        // closing.
        auto outcome = co_await common::race(std::move(read), std::move(expiry), std::move(stopped));
        if (outcome.index() == 1) {
            failure = "authentication timed out";
        } else if (outcome.index() == 2) {
            failure = "the program is closing";
        } else {
            auto& got = std::get<0>(outcome);
            if (got.kind == LineRead::Kind::Error) failure = got.text;
            // A peer that ends the stream without sending anything leaves both texts empty, and is
            // then refused like one with a bad token.
            if (got.kind == LineRead::Kind::Line) first = std::move(got.text);
        }
    }
    if (failure.empty()) {
        const bool ok = authenticates(first, token);
        // This task's copy of the token is overwritten as soon as it has been compared, since the
        // connection may live for long.
        token.assign(token.size(), '\0');
        std::string reply(ok ? kAuthOk : kAuthRefused);
        reply.push_back('\n');
        auto err = co_await write_all(socket, reply);
        if (err) {
            failure = err.message();
        } else if (!ok) {
            co_return;
        }
    }
    if (!failure.empty()) {
        log().debug("ipc connection ended: {}", failure);
        co_return;
    }
    // Released before the message loop; otherwise 64 established connections would keep every new
    // one out.
    authenticating.done();

    auto queue = std::make_shared<LineQueue>();
    auto wake = std::make_shared<rt::Signal>(co_await asio::this_coro::executor);
    // The waker shares ownership of the signal, so a push from elsewhere remains valid after the
    // writer has ended.
    queue->set_waker([wake] { wake->notify(); });
    auto writer_stop = closing.child();
    int second = ::dup(socket.native_handle());
    if (second < 0) {
        log().debug("ipc connection ended: {}", common::fs::error_text(errno));
        co_return;
    }
    tcp::socket write_half(co_await asio::this_coro::executor);
    // The socket owns the descriptor only if assign succeeds, so the failure branch has to close
    // it by hand.
    write_half.assign(tcp::v4(), second, ec);
    if (ec) {
        ::close(second);
        log().debug("ipc connection ended: {}", ec.message());
        co_return;
    }
    // Counts the bytes of replies added below. Config pushes enter the same queue uncounted, so
    // the writer subtracts at most what is there: with 100 counted, popping a 300-byte config
    // leaves 0 and does not wrap around.
    auto queued = std::make_shared<std::atomic<std::size_t>>(0);
    inner->spawn_task(write_loop(std::move(write_half), queue, wake, writer_stop, queued));
    const auto id = hub.register_conn(queue);
    bool overflow = false;

    for (;;) {
        auto read = reader.read_line(kLineLimit);
        auto stopped = closing.wait();
        auto outcome = co_await common::race(std::move(read), std::move(stopped));
        if (outcome.index() == 1) break;
        auto& got = std::get<0>(outcome);
        // The end of the stream and a read error, an overlong line included, both end the
        // connection.
        if (got.kind != LineRead::Kind::Line) break;
        if (common::text::trim_white_space(got.text).empty()) continue;
        std::optional<nlohmann::json> reply;
        if (!common::json::nesting_within(got.text, common::json::kLineNesting)) {
            // Valid JSON, perhaps, but never read: the sender is told why rather than left waiting.
            reply = too_deep_verdict();
        } else {
            auto value = common::json::parse_line(got.text);
            // A line that is not valid JSON gets no answer, and the connection goes on.
            if (value.is_discarded()) continue;
            reply = handle_message(*inner, hub, id, value);
        }
        got.text.clear();
        if (reply) {
            auto text = compact(*reply);
            // A reply that brings the total to exactly 67108864 bytes is still queued; one byte
            // more ends the connection. The test precedes the addition, so the counter does not
            // pass the limit.
            if (*queued + text.size() > kMaxQueued) {
                log().warn("ipc connection closed: the client does not read its answers");
                overflow = true;
                break;
            }
            *queued += text.size();
            queue->push(std::move(text));
        }
    }

    // Taken out of the table first, so config pushes no longer find the queue. The returned entry
    // tells whether a hello had been stored.
    auto removed = hub.remove_conn(id);
    // Replies already queued (the answer to a last line before the peer's end) still go out; the writer
    // ends once they are written, or when the engine closes.
    if (overflow) {
        // Closing drops the waiting replies, and the cancel ends a write that is stuck because the
        // client does not read.
        queue->close();
        writer_stop.cancel();
    } else {
        queue->finish();
    }
    // Sent only if the connection was in the connected list, and after its removal, so a listener
    // that asks for the list no longer finds it.
    if (removed && removed->hello) inner->emit(CoreEvent{CoreEvent::IntegrationChanged{}});
}

// An empty result means the path is unknown; serve() then writes null for it.
std::string exe_text(const Inner& inner) {
    if (auto exe = inner.exe_path()) return common::utf8::lossy(exe->native());
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return {};
    return common::utf8::lossy(self.native());
}

bool is_loopback(const tcp::endpoint& peer) {
    auto a = peer.address();
    if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
    if (a.is_v6()) {
        auto v6 = a.to_v6();
        if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
        return v6.is_loopback();
    }
    return false;
}

// Every user of the machine can reach 127.0.0.1: only this user's programs may wait for authentication, so
// no one else's idle connections can take the places the user's own relays need. The kernel is asked for
// the one peer socket.
bool peer_is_users(const tcp::socket& socket, const tcp::endpoint& peer) {
    std::error_code ec;
    auto local = socket.local_endpoint(ec);
    // Whatever cannot be determined counts as not the user's, here as well as below when no owner
    // is found.
    if (ec || !peer.address().is_v4() || !local.address().is_v4()) return false;
    namespace diag = common::sock_diag;
    // The peer's address goes first because the socket in question is the client's end of the
    // connection, not the accepted one.
    auto owner = diag::owner_of(diag::v4(peer.address().to_v4().to_bytes(), peer.port()),
                                diag::v4(local.address().to_v4().to_bytes(), local.port()));
    return owner && *owner == ::geteuid();
}

}  // namespace

bool token_matches(std::string_view given, std::string_view token) {
    if (given.size() != token.size()) return false;
    // Differences are gathered over the full length with no early exit, so the time taken does not
    // show where the first wrong byte is. volatile keeps the compiler from shortening the loop.
    // Comparing 'a' with 'b' adds 0x61 ^ 0x62 = 0x03, and later equal bytes cannot clear it.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        diff = diff | static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return diff == 0;
}

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view bytes) {
    auto tmp = path;
    // "ipc.json" becomes "ipc.json.tmp" in the same folder, so the rename below stays within one
    // file system and readers see the old file or the complete new one.
    tmp.replace_extension("json.tmp");
    // O_NOFOLLOW makes the open fail if a symbolic link sits at the temporary name, so the token
    // is not written through it.
    auto fd = common::fs::open_private(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (!fd) return std::unexpected(common::fs::error_text(errno));
    // The file may have existed with wider rights; the token must never be readable by others.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(common::fs::error_text(errno));
    if (int err = common::fs::write_all(fd.get(), bytes)) return std::unexpected(common::fs::error_text(err));
    // Checked because a write error may be reported only on closing; the rename must not publish
    // an incomplete file.
    if (int err = fd.close()) return std::unexpected(common::fs::error_text(err));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(common::fs::error_text(errno));
    return {};
}

// Returns an error only when the start fails, and success once the engine closes. Errors of single
// accepts do not end it.
common::Task<std::expected<void, std::string>> serve(std::shared_ptr<Inner> inner, IpcHub& hub) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    std::error_code ec;
    // Port 0 lets the kernel pick a free port, which is read back after listening and published in
    // ipc.json.
    tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(ec.message());
    auto local = acceptor.local_endpoint(ec);
    if (ec) co_return std::unexpected(ec.message());
    const auto port = local.port();

    auto token = util::random_token(32);
    if (!token) co_return std::unexpected(token.error());

    nlohmann::json info{
        {"port", port}, {"token", *token}, {"pid", ::getpid()}, {"version", inner->version()}};
    auto exe = exe_text(*inner);
    info["exe"] = exe.empty() ? nlohmann::json(nullptr) : nlohmann::json(exe);
    auto text = compact(info);
    // Written after listen has succeeded, so a client that reads the port can connect at once and
    // waits in the backlog if need be.
    auto written = write_private(inner->data_dir() / "ipc.json", text);
    text.assign(text.size(), '\0');
    info = nullptr;
    if (!written) co_return std::unexpected(written.error());
    // Removed only once ipc.json is in place. A failure, such as the file not being there, is
    // ignored.
    std::filesystem::remove(inner->data_dir() / "launch.lock", ec);
    log().info("browser IPC listening on 127.0.0.1:{}", port);

    auto closing = inner->closing();
    auto unauthenticated = std::make_shared<std::atomic<int>>(0);
    for (;;) {
        auto accept = acceptor.async_accept(use_tuple);
        auto stopped = closing.wait();
        auto outcome = co_await common::race(std::move(accept), std::move(stopped));
        if (outcome.index() == 1) co_return std::expected<void, std::string>{};
        auto& [err, socket] = std::get<0>(outcome);
        if (err) {
            log().warn("ipc accept failed: {}", err.message());
            // The pause keeps a lasting failure, such as running out of descriptors, from turning
            // the loop into a busy one that floods the log.
            asio::steady_timer pause(ex, std::chrono::milliseconds(200));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        auto peer = socket.remote_endpoint(ec);
        // Tested before the limit below, so other users' connections do not take up any of the
        // counted places.
        if (ec || !is_loopback(peer) || !peer_is_users(socket, peer)) {
            socket.close(ec);
            continue;
        }
        if (*unauthenticated >= kMaxUnauthenticated) {
            socket.close(ec);
            continue;
        }
        // Counted here and not in the new task, so the limit already holds for the next accept
        // even if that task has not started.
        ++*unauthenticated;
        inner->spawn_task(handle_connection(inner, hub, *token, std::move(socket), unauthenticated));
    }
}

}  // namespace jorv::core::ipc

namespace jorv::core {
namespace {
common::Task<void> relay_server(std::shared_ptr<Inner> inner, IpcHub& hub) {
    auto served = co_await ipc::serve(inner, hub);
    // The engine keeps running without the relay when the server cannot start; the failure goes to
    // the log.
    if (!served) common::log::get("relay").error("browser IPC server failed: {}", served.error());
}
}  // namespace

void IpcHub::serve(std::shared_ptr<Inner> inner) {
    // Taken before the pointer is moved into the task. The reference stays valid because the task
    // then owns the engine.
    auto& engine = *inner;
    engine.spawn_task(relay_server(std::move(inner), *this));
}

}  // namespace jorv::core
