/*
 * Fetches a file over plain FTP, with a control connection of its own for each transfer. create()
 * turns a URL and a login into a source; first() and open() then log in through connect(), ask
 * about the file and pass the control connection to retr(), which opens a passive data connection
 * and returns a body that owns both. The body delivers its bytes through chunk(), either read into
 * pooled buffers or spliced through a pipe into a sink. Calls on one source share the known size,
 * kept under a mutex, and an atomic note that the server refused extended passive mode.
 */
#include "core/net/ftp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "common/async.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "common/wire.hpp"
#include "core/net/ftp_wire.hpp"

namespace jorv::core::ftp {

using asio::ip::tcp;
using common::use_tuple;

namespace {

spdlog::logger& logger() {
    return common::log::get("ftp");
}

// Turns round the wire helper's test for text that fits on one protocol line, so what counts as a
// break is decided there.
bool has_line_break(std::string_view s) {
    return !common::wire::protocol_line(s);
}

// "YYYYMMDDHHMMSS" somewhere in an MDTM answer, as an RFC 2822 date-time in UTC.
std::optional<std::string> mdtm_time(std::string_view text) {
    // Finds the first 14 digits in a row. Anything else resets the count, so a short number in
    // front does not mix with the time. When the 14th digit is at index 17, the time starts at 17
    // - 13 = 4.
    std::size_t start = text.npos;
    for (std::size_t i = 0, run = 0; i < text.size(); ++i) {
        run = (text[i] >= '0' && text[i] <= '9') ? run + 1 : 0;
        if (run == 14) {
            start = i - 13;
            break;
        }
    }
    if (start == text.npos) return std::nullopt;
    // The scan above proved that all 14 places hold digits, so the result of from_chars needs no
    // check.
    auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        std::from_chars(text.data() + start + at, text.data() + start + at + len, v);
        return v;
    };
    int year = num(0, 4), month = num(4, 2), day = num(6, 2), hour = num(8, 2), minute = num(10, 2),
        second = num(12, 2);
    std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                    std::chrono::day(static_cast<unsigned>(day))};
    // ok() refuses dates such as 30 February and months outside 1 to 12, which also keeps the
    // index into `months` within bounds. A leap second, written as 60, gives no time at all.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The weekday is computed, as the answer does not hold it; c_encoding() counts from Sunday as
    // 0, like `days`. "20240229120000" becomes "Thu, 29 Feb 2024 12:00:00 +0000".
    std::chrono::weekday wd{std::chrono::sys_days(ymd)};
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", days[wd.c_encoding()], day,
                       months[month - 1], year, hour, minute, second);
}

// Reads the number at the front of a SIZE answer. " 1024" and "1024 bytes" give 1024; "1024x",
// "-5", an empty text and a number beyond 64 bits give nothing, so a doubtful answer counts as an
// unknown size.
std::optional<std::uint64_t> size_of(std::string_view text) {
    auto b = text.find_first_not_of(' ');
    if (b == text.npos) return std::nullopt;
    text.remove_prefix(b);
    std::uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc{} || r.ptr == text.data()) return std::nullopt;
    if (r.ptr != text.data() + text.size() && *r.ptr != ' ' && *r.ptr != '\r') return std::nullopt;
    return v;
}

std::string changed_text(std::uint64_t before, std::uint64_t now) {
    return "the file size changed on the server (" + std::to_string(before) + " \u2192 " +
           std::to_string(now) + " bytes)";
}

// Counts, for the whole process, the bytes that sinks took from pipes. Relaxed order is enough
// because no other data is published through it.
std::atomic<std::uint64_t> g_spliced{0};

std::string read_text(int err) {
    return "FTP read: " + std::error_code(err, asio::error::get_system_category()).message();
}

// A failure while reading is transient and carries words only, without a kind.
FetchError read_error(std::string text) {
    return FetchError::transient(Failure::words(std::move(text)));
}

// The body of one RETR: the data connection, with the control connection kept open beside it so that
// the server does not end the transfer early. While a sink takes the bytes, they go from the socket
// through a pipe into the sink's file without being copied into this process.
class FtpBody : public Body {
  public:
    using Read = std::expected<std::optional<Chunk>, FetchError>;

    FtpBody(std::unique_ptr<Control> control, tcp::socket data)
        : control_(std::move(control)), data_(std::move(data)) {}

    // Four outcomes: a chunk with bytes; an empty chunk, which means call again; no chunk, which
    // is the end of the body; or an error. The order of the steps below keeps the bytes in order:
    // first the sink, then what is left in the pipe, then a remembered error, and only then the
    // socket.
    Task<Read> chunk() override {
        if (sink_) {
            if (auto spliced = co_await splice_round()) co_return std::move(*spliced);
        }
        // What a sink left in the pipe comes first, in order.
        if (in_pipe_ > 0) co_return from_pipe();
        // Checked after the pipe, so bytes that arrived before the error are delivered before it
        // is reported.
        if (failed_) co_return std::unexpected(read_error(read_text(failed_)));
        // Read straight into a pooled buffer: no copy, and no fresh memory to fault in for every read.
        Chunk out;
        // The reserved size decides where the memory comes from: only a request of exactly
        // buffer_size is served by the pool, although at most read_size bytes are read into it.
        out.reserve(BufferPool::buffer_size);
        out.resize(read_size);
        auto [ec, n] = co_await data_.async_read_some(asio::buffer(out.data(), out.size()), use_tuple);
        out.resize(n);
        // Tested before the error, so that bytes are not lost if both come together.
        if (n > 0) co_return out;
        if (ec == asio::error::eof) co_return std::optional<Chunk>{};
        if (!ec) co_return Chunk{};
        co_return std::unexpected(read_error("FTP read: " + ec.message()));
    }

    // The pipe is opened for the first sink and kept for later ones. A sink that stopped can be
    // set again, and is first offered what still waits in the pipe. Once pipes are ruled out, each
    // later call returns false and the body is read through chunk() alone.
    bool send_to(std::shared_ptr<BodySink> sink) override {
        if (!pipes_ || (!pipe_in_ && !open_pipe())) {
            pipes_ = false;
            return false;
        }
        sink_ = std::move(sink);
        return true;
    }

  private:
    static constexpr std::size_t read_size = 65536;  // a chunk is never larger
    static_assert(read_size <= BufferPool::buffer_size);
    static constexpr int pipe_size = 1 << 20;
    // The most one call hands to the sink before the consumer hears of it.
    static constexpr std::size_t round_size = pipe_size;

    // pipe2 puts the read end in fds[0] and the write end in fds[1]: the socket is spliced into
    // pipe_in_, and the bytes leave through pipe_out_.
    bool open_pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        pipe_out_.reset(fds[0]);
        pipe_in_.reset(fds[1]);
        (void)::fcntl(fds[1], F_SETPIPE_SZ, pipe_size);
        // A user over the kernel's pipe allowance gets pipes of a page or two: not worth a splice.
        capacity_ = ::fcntl(fds[1], F_GETPIPE_SZ);
        // The size is read back because the request for a larger pipe may be refused. The test
        // also catches a failed query, which gives -1.
        bool usable = capacity_ >= static_cast<int>(read_size);
        asio::error_code ec;
        // SPLICE_F_NONBLOCK concerns the pipe only; without a non-blocking socket, splice could
        // hold up the thread that runs this coroutine.
        if (usable) data_.non_blocking(true, ec);
        if (usable && !ec) return true;
        // Both ends are closed again, so a filled pipe_in_ goes on meaning that a usable pipe
        // exists.
        pipe_in_.reset();
        pipe_out_.reset();
        return false;
    }

    // Offers what waits in the pipe, then splices the socket into it, until the sink took a round's worth
    // or the socket has nothing more for now: an empty piece when the sink took bytes, the end or the
    // failure as chunk() tells them, nothing when the bytes are to be read the ordinary way.
    Task<std::optional<Read>> splice_round() {
        // Bytes the sink took in this call. The limit is tested between steps, so it can be
        // overshot: two takes of 600 KiB end the round at 1200 KiB, not at 1024.
        std::size_t taken = 0;
        while (sink_) {
            // The pipe is emptied before the socket is touched again, so splice below starts with
            // an empty pipe. That keeps the order and makes EAGAIN mean that the socket has
            // nothing; with a full pipe, the wait for a readable socket would return at once, over
            // and over.
            if (in_pipe_ > 0) {
                auto t = sink_->take_spliced(pipe_out_.get(), in_pipe_);
                in_pipe_ -= t.bytes;
                taken += t.bytes;
                g_spliced.fetch_add(t.bytes, std::memory_order_relaxed);
                if (t.no_pipe) pipes_ = false;
                // Taking nothing ends the sink's turn as well, or the same bytes would be offered
                // for ever. What it left is counted in in_pipe_ and goes out through from_pipe().
                if (t.stop || t.no_pipe || t.bytes == 0) sink_.reset();
                if (taken >= round_size) break;
                continue;
            }
            if (taken >= round_size) break;
            // An error met in an earlier round. With nothing taken, this call returns nothing and
            // chunk() reports the error.
            if (failed_) break;
            auto n = ::splice(data_.native_handle(), nullptr, pipe_in_.get(), nullptr,
                              static_cast<std::size_t>(capacity_), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                in_pipe_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) {
                // Progress is told before the end. The next call splices again, gets 0 once more
                // and then reports the end.
                if (taken > 0) break;
                co_return Read{std::optional<Chunk>{}};
            }
            int err = errno;
            if (err == EINTR) continue;
            // After some progress the consumer hears of it at once instead of waiting for more;
            // only a round that has moved nothing waits for the socket.
            if (err == EAGAIN) {
                if (taken > 0) break;
                auto [ec] = co_await data_.async_wait(tcp::socket::wait_read, use_tuple);
                if (ec) co_return Read{std::unexpected(read_error("FTP read: " + ec.message()))};
                continue;
            }
            if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
                // A socket that cannot be spliced is read the ordinary way from now on.
                pipes_ = false;
                // Nothing is lost by changing over here: the pipe is empty at this point and the
                // failed splice took nothing from the socket.
                sink_.reset();
                break;
            }
            // The socket tells its error once: kept for the call that reports it.
            failed_ = err;
            if (taken > 0) break;
            co_return Read{std::unexpected(read_error(read_text(err)))};
        }
        // The empty chunk tells the consumer that the sink got bytes without handing them over a
        // second time.
        if (taken > 0) co_return Read{Chunk{}};
        co_return std::nullopt;
    }

    // Called only with bytes in the pipe, so the read has something to return. 100000 left-over
    // bytes come out as 65536 and then 34464.
    Read from_pipe() {
        Chunk out;
        out.reserve(BufferPool::buffer_size);
        out.resize(std::min(in_pipe_, read_size));
        auto n = common::fs::retry([&] { return ::read(pipe_out_.get(), out.data(), out.size()); });
        // An end of file is an error here, as in_pipe_ says bytes are due; read sets no errno for
        // it, so EIO is given instead.
        if (n <= 0) return std::unexpected(read_error(read_text(n < 0 ? errno : EIO)));
        in_pipe_ -= static_cast<std::size_t>(n);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

    std::unique_ptr<Control> control_;
    tcp::socket data_;
    std::shared_ptr<BodySink> sink_;  // while it takes the bytes
    common::fs::Fd pipe_in_, pipe_out_;
    int capacity_ = 0;
    std::size_t in_pipe_ = 0;  // spliced from the socket, not yet taken or read
    int failed_ = 0;           // the socket's error, once met
    bool pipes_ = true;        // false once splicing proved impossible for this body
};

// Only an answer from the server counts. A lost control connection or a failed data connection has
// no code, and is not tried again with PASV.
bool epsv_refusal(const ProtocolError& e) {
    if (!e.code) return false;
    int c = *e.code;
    return c == 500 || c == 501 || c == 502 || c == 504 || c == 522;
}

// EPSV or PASV, the data connection to the control connection's peer at the announced port, then RETR
// up to its preliminary reply. The address in a PASV answer is never used: a hostile server could aim
// the data connection at another host.
Task<std::expected<tcp::socket, ProtocolError>> start_retr(Control& control, bool extended,
                                                           const std::string& path) {
    // Each form has its own success code and its own way of writing the port, so the two are
    // checked and parsed apart.
    auto reply = co_await control.command(extended ? "EPSV" : "PASV");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    std::optional<std::uint16_t> port;
    if (extended) {
        if (reply->code != 229) co_return std::unexpected(unexpected_reply(*reply));
        port = epsv_port(reply->text);
    } else {
        if (reply->code != 227) co_return std::unexpected(unexpected_reply(*reply));
        port = pasv_port(reply->text);
    }
    // The error has no code, so it neither leads to a second try with PASV nor looks like a
    // missing file.
    if (!port)
        co_return std::unexpected(
            ProtocolError{"cannot read the data port in \"" + reply->line() + "\"", {}});
    auto peer = control.peer();
    if (!peer) co_return std::unexpected(ProtocolError{"no peer address: " + peer.error(), {}});
    tcp::socket data(control.executor());
    tcp::endpoint target(peer->address(), *port);
    // Connected before RETR is sent: in passive mode the server waits for this connection and
    // sends the file over it.
    auto [ec] = co_await data.async_connect(target, use_tuple);
    if (ec) co_return std::unexpected(ProtocolError{"data connection failed: " + ec.message(), {}});
    auto retr = co_await control.command("RETR " + path);
    if (!retr) co_return std::unexpected(std::move(retr.error()));
    // A reply from 100 to 199 says that the transfer is starting; anything else, even a success
    // code, means that no body follows in the expected way.
    if (retr->code < 100 || retr->code > 199) co_return std::unexpected(unexpected_reply(*retr));
    co_return std::move(data);
}

}  // namespace

std::uint64_t spliced_bytes() {
    return g_spliced.load(std::memory_order_relaxed);
}

// Refusal and timeout keep their own kinds even during name lookup; any other error is
// NameNotFound while resolving and Failed afterwards.
FailureKind connect_kind(const std::error_code& ec, bool resolving) {
    if (ec == asio::error::connection_refused) return FailureKind::Refused;
    if (ec == asio::error::timed_out) return FailureKind::TimedOut;
    return resolving ? FailureKind::NameNotFound : FailureKind::Failed;
}

// Takes every failure of start_retr, those of the passive step included. Only 550 is fatal, since
// trying again does not bring a missing file back; an error without a code compares unequal to 550
// and stays transient.
FetchError retr_error(const ProtocolError& error) {
    if (error.code == 550)
        return FetchError::fatal(Failure(
            FailureKind::FileNotFound, "FTP: file not found (" + error.text + ")", {{"detail", error.text}}));
    return FetchError::transient(Failure::words("FTP RETR: " + error.text));
}

std::expected<std::unique_ptr<FtpSource>, std::string> FtpSource::create(
    const std::string& url, const std::optional<std::string>& user,
    const std::optional<std::string>& password, std::chrono::nanoseconds timeout,
    std::optional<std::uint64_t> known) {
    auto parsed = common::url::parse(url);
    if (!parsed) {
        // The URL parser refuses an empty host of an ftp:// address before we can ask for it.
        if (parsed.error() == common::url::ParseError::EmptyHost && url.size() >= 4 &&
            common::url::percent_decode(url.substr(0, 4)) == "ftp:")
            return std::unexpected(std::string("FTP URL without host"));
        return std::unexpected("invalid FTP URL: " + common::url::to_string(parsed.error()));
    }
    if (parsed->scheme() != "ftp")
        return std::unexpected(std::string("only ftp:// URLs are supported (FTPS is not)"));
    if (!parsed->has_host() || parsed->hostname().empty())
        return std::unexpected(std::string("FTP URL without host"));

    std::unique_ptr<FtpSource> s(new FtpSource());
    s->host_ = std::string(parsed->hostname());
    s->port_ = parsed->port().value_or(21);

    std::string url_user = common::url::percent_decode_lossy(parsed->username());
    if (user && !user->empty()) {
        s->user_ = *user;
    } else if (!url_user.empty()) {
        s->user_ = url_user;
    }
    if (s->user_.empty()) {
        s->user_ = "anonymous";
        s->password_ = anonymous_password;
    } else if (password) {
        s->password_ = *password;
    } else {
        s->password_ = common::url::percent_decode_lossy(parsed->password());
    }
    // Decoded before the checks below, because %0D%0A turns into a line break only here.
    s->path_ = common::url::percent_decode_lossy(parsed->pathname());
    if (s->path_.empty()) s->path_ = "/";
    // A decoded line break would end the command early and start another one of the address's choosing.
    if (has_line_break(s->path_))
        return std::unexpected(std::string("invalid FTP URL: the path holds a line break"));
    // Covers a login passed by the caller as well as one from the URL, since both end up in USER
    // and PASS commands.
    if (has_line_break(s->user_) || has_line_break(s->password_))
        return std::unexpected(std::string("invalid FTP URL: the login holds a line break"));
    s->url_ = url;
    s->timeout_ = timeout;
    s->known_ = known;
    return s;
}

// Returns a copy made under the lock, so the caller can test and use it without the value changing
// in between.
std::optional<std::uint64_t> FtpSource::known() const {
    std::lock_guard lock(known_mutex_);
    return known_;
}

// first() reports the size it finds but does not store it; this call does, and open() then
// compares against it.
void FtpSource::set_known(std::optional<std::uint64_t> size, FirstResponse) {
    std::lock_guard lock(known_mutex_);
    known_ = size;
}

Task<std::expected<std::unique_ptr<Control>, FetchError>> FtpSource::connect_steps() {
    auto ex = co_await asio::this_coro::executor;
    auto control = std::make_unique<Control>(ex);
    std::string name = host_;
    // A literal IPv6 host stands in brackets in a URL, but the connection wants the bare address:
    // "[::1]" becomes "::1".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    auto fail_connect = [&name](const ProtocolError& e) {
        // The values follow the kind: the host for a name that was not found, none for a plain
        // failure, and the error's text for the others.
        FailureValues values;
        if (e.kind == FailureKind::NameNotFound)
            values = {{"host", name}};
        else if (e.kind != FailureKind::Failed)
            values = {{"detail", e.text}};
        return FetchError::transient(Failure(e.kind, "FTP connect failed: " + e.text, std::move(values)));
    };
    if (auto c = co_await control->connect(name, port_); !c)
        co_return std::unexpected(fail_connect(c.error()));
    // The greeting is read before anything is sent; otherwise it would be taken for the answer to
    // USER.
    auto greeting = co_await control->reply();
    if (!greeting) co_return std::unexpected(fail_connect(greeting.error()));
    if (greeting->code != 220) co_return std::unexpected(fail_connect(unexpected_reply(*greeting)));

    auto login_error = [](const ProtocolError& e) {
        // Only a 530 is final, as the same login would be refused again. Other trouble during
        // login may pass and is transient.
        if (e.code == 530)
            return FetchError::fatal(
                Failure(FailureKind::LoginRefused, "FTP login failed: " + e.text, {{"detail", e.text}}));
        return FetchError::transient(Failure::words("FTP login: " + e.text));
    };
    auto reply = co_await control->command("USER " + user_);
    if (!reply) co_return std::unexpected(login_error(reply.error()));
    // A server may accept the user without a password and answer 230 at once; PASS is then
    // skipped. Both ways meet at the test for 230 below.
    if (reply->code == 331) {
        reply = co_await control->command("PASS " + password_, "PASS ****");
        if (!reply) co_return std::unexpected(login_error(reply.error()));
    }
    if (reply->code != 230) co_return std::unexpected(login_error(unexpected_reply(*reply)));

    // Binary type: in text mode a server may convert line ends, and the sizes and offsets of SIZE
    // and REST would no longer match the bytes received.
    reply = co_await control->command("TYPE I");
    if (!reply) co_return std::unexpected(read_error("FTP TYPE I: " + reply.error().text));
    if (reply->code != 200)
        co_return std::unexpected(read_error("FTP TYPE I: " + unexpected_reply(*reply).text));
    co_return std::move(control);
}

Task<std::expected<std::unique_ptr<Control>, FetchError>> FtpSource::connect() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // One limit for all of connect_steps() together, from the name lookup to TYPE I, rather than
    // one for each step.
    timer.expires_after(timeout_);
    auto steps = connect_steps();
    auto expiry = timer.async_wait(use_tuple);
    auto outcome = co_await common::race(std::move(steps), std::move(expiry));
    // Index 1 is the timer, the second operand of the race; index 0 holds the result of the steps,
    // good or bad.
    if (outcome.index() == 1)
        co_return std::unexpected(
            FetchError::transient(Failure(FailureKind::TimedOut, "FTP connection timed out")));
    co_return std::move(std::get<0>(outcome));
}

Task<std::expected<std::unique_ptr<Body>, FetchError>> FtpSource::retr(std::unique_ptr<Control> control) {
    auto peer = control->peer();
    // Extended mode is used for an IPv6 peer only, because the PASV answer is made for IPv4
    // addresses.
    bool extended = !epsv_refused() && peer && peer->address().is_v6();
    auto data = co_await start_retr(*control, extended, path_);
    if (!data && extended && epsv_refusal(data.error())) {
        // Remembered for the source's later connections, which go straight to PASV. Relaxed order
        // will do: a call that does not see the note yet merely has EPSV refused once more.
        epsv_refused_.store(true, std::memory_order_relaxed);
        logger().debug("{}: extended passive mode refused ({}); using passive mode", host_,
                       data.error().text);
        data = co_await start_retr(*control, false, path_);
    }
    if (!data) co_return std::unexpected(retr_error(data.error()));
    co_return std::make_unique<FtpBody>(std::move(control), std::move(*data));
}

Task<std::expected<FirstResult, FetchError>> FtpSource::first() {
    auto control = co_await connect();
    if (!control) co_return std::unexpected(std::move(control.error()));
    auto& c = **control;

    FirstResponse fr;
    // A server without SIZE or MDTM is no failure: the field stays empty and the transfer goes on.
    if (auto r = co_await c.command("SIZE " + path_); r && r->code == 213) fr.total_size = size_of(r->text);
    if (auto r = co_await c.command("MDTM " + path_); r && r->code == 213)
        fr.last_modified = mdtm_time(r->text);
    // Rests on the size alone; whether the server accepts REST is found out in open().
    fr.resumable = fr.total_size.has_value();
    fr.final_url = url_;

    // Ownership of the control connection moves on here, so `c` must not be used after this line.
    auto body = co_await retr(std::move(*control));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return FirstResult{std::move(fr), std::move(*body)};
}

// The end of the range is left unused: RETR sends from the offset to the end of the file, so the
// consumer has to stop reading where its range ends.
Task<std::expected<std::unique_ptr<Body>, FetchError>> FtpSource::open(std::uint64_t from,
                                                                       std::optional<std::uint64_t>) {
    // Checked before logging in: a range past the end needs no connection at all.
    if (auto k = known(); k && from >= *k) co_return std::unexpected(FetchError::range_complete());
    auto control = co_await connect();
    if (!control) co_return std::unexpected(std::move(control.error()));
    auto& c = **control;

    if (auto r = co_await c.command("SIZE " + path_); r && r->code == 213) {
        auto now = size_of(r->text);
        auto k = known();
        // Compared only when both sizes are known, so a server that stops answering SIZE does not
        // block a resume. A difference ends the call before bytes of two versions can be joined.
        if (now && k && *now != *k)
            co_return std::unexpected(FetchError::changed(Failure::words(changed_text(*k, *now))));
    }
    // A start at 0 sends no REST, so a server without it can still serve the whole file. With from
    // = 500, only the answer 350 lets RETR follow; otherwise the bytes would come from the start
    // and be stored in the wrong place.
    if (from > 0) {
        auto r = co_await c.command("REST " + std::to_string(from));
        if (!r || r->code != 350) co_return std::unexpected(FetchError::no_resume());
    }
    co_return co_await retr(std::move(*control));
}

}  // namespace jorv::core::ftp
