/*
 * Installs and updates the managed yt-dlp from what a tool server offers. install_ytdlp and
 * update_ytdlp each claim the busy flag, ask the server for an offer of version, checksum and
 * address, and pass it to install_ytdlp_from, which hashes the download while writing it beside
 * the target and renames it into place only when the checksum fits. ytdlp_version reports on the
 * tool in use, and ytdlp_maybe_update starts a background update once the stored time stamp is a
 * day old.
 */
#include "media/tools.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fmt.hpp"
#include "common/http_status.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/manager/inner.hpp"
#include "core/services.hpp"
#include "media/engine.hpp"
#include "media/site_task.hpp"
#include "media/site_tool.hpp"

namespace jorv::media::tools::detail {

// The offer as the server sends it. Its size is clearable so that an array may end before it, and then
// fail for the missing address.
struct OfferForm {
    std::string version;
    std::string sha256;
    common::json::Clearable<std::uint64_t> size;
    std::string url;
};

}  // namespace jorv::media::tools::detail

// Tells read_bridge in read_offer how to read an OfferForm. It has to stand before that call,
// since a specialization must be declared before its first use.
template <>
struct jorv::common::json::Record<jorv::media::tools::detail::OfferForm> {
    using T = jorv::media::tools::detail::OfferForm;
    static constexpr std::string_view name = "YtdlpOffer";
    static constexpr bool has_default = false;
    static constexpr auto fields = Fields{
        field("version", &T::version),
        field("sha256", &T::sha256),
        field("size", &T::size),
        field("url", &T::url),
    };
};

namespace jorv::media::tools {

namespace fs = std::filesystem;

// Claimed with exchange(true), so that of two simultaneous starts just one goes on.
// install_ytdlp_from does not touch it: its caller has to hold the flag, because the download's
// temporary name is fixed and two runs would remove each other's file.
std::atomic<bool> busy{false};

namespace {

// Store key for the time of the last install, check or background attempt, in wall-clock
// milliseconds as decimal text.
constexpr std::string_view kUpdatedAt = "ytdlp_updated_at";
constexpr std::int64_t kDay = 86'400'000;
// The most an offer without a size may bring: the tool's builds are some tens of megabytes.
constexpr std::uint64_t kMaxToolBytes = 256ull << 20;

spdlog::logger& log() {
    return common::log::get("tools");
}

// Lowercase, to compare with the lowered checksum: a SHA-256 digest of 32 bytes gives 64
// characters.
std::string lower_hex(const unsigned char* digest, unsigned n) {
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// Gives the flag back on every way out.
struct BusyHold {
    // Clears the flag without asking who set it, so a hold may be made only after exchange(true)
    // has returned false.
    ~BusyHold() { busy.store(false); }
};

// The offer of the tool server for this machine's asset.
Task<std::expected<YtdlpOffer, std::string>> fetch_offer(core::Inner& inner) {
    auto server = core::services::current().tool_server;
    if (server.empty())
        co_return std::unexpected(std::string("this build has no download server for yt-dlp"));
    auto client = inner.client_for(inner.settings());
    if (!client) co_return std::unexpected(client.error());
    core::http::Request request;
    request.method = "POST";
    request.url = server + "/ytdlp";
    request.headers.set("Content-Type", "application/json");
    request.body = nlohmann::json{{"asset", asset_name()}}.dump();
    auto sending = client->execute(std::move(request));
    auto answer = co_await common::within(std::move(sending), engine::scaled(std::chrono::seconds(60)));
    if (!answer) co_return std::unexpected(std::string("Jorv's server did not answer"));
    if (!*answer) co_return std::unexpected("cannot reach Jorv's server: " + answer->error().text());
    auto& response = **answer;
    if (response.status() < 200 || response.status() > 299)
        co_return std::unexpected(fmt::format("Jorv's server answered {}", response.status()));
    std::string body;
    for (;;) {
        auto piece = co_await response.next();
        if (!piece) co_return std::unexpected("cannot reach Jorv's server: " + piece.error().text());
        if (!*piece) break;
        body.append(reinterpret_cast<const char*>((*piece)->data()), (*piece)->size());
        // Checked after each chunk, so the body stays within 1 MiB (1,048,576 bytes) plus one
        // chunk, however much the server sends.
        if (body.size() > 1 << 20)
            co_return std::unexpected(std::string("unexpected answer from Jorv's server: too long"));
    }
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded())
        co_return std::unexpected(std::string("unexpected answer from Jorv's server: not JSON"));
    auto offer = read_offer(value);
    if (!offer) co_return std::unexpected("unexpected answer from Jorv's server: " + offer.error());
    // Code fetched over plain HTTP from an HTTPS server's offer could be swapped on the way.
    if (server.starts_with("https:") && !offer->url.starts_with("https:"))
        co_return std::unexpected(
            std::string("unexpected answer from Jorv's server: the file's address is not https"));
    co_return *offer;
}

// write may take only part of the bytes, so pointer and count move on by what it took: of 16384
// bytes with 4096 taken, 12288 remain. An interrupted call is repeated.
std::expected<void, std::string> write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        auto w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::unexpected(std::string(std::strerror(errno)));
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

std::string too_large(const YtdlpOffer& offer, std::uint64_t limit) {
    if (offer.size) return fmt::format("the download is larger than the offered {} bytes", limit);
    return fmt::format("the download is larger than {} bytes", limit);
}

// An address that starts on https stays there: the checksum guards the bytes, but not what a plain
// hop tells anyone watching.
std::expected<void, core::Failure> stays_on_https(const core::http::RedirectAttempt& attempt) {
    return core::http::keeps_to_https(attempt, core::http::PlainHop::Refused);
}

void emit_progress(core::Inner& inner, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    inner.emit(core::CoreEvent{core::CoreEvent::ToolProgress{"yt-dlp", downloaded, total}});
}

}  // namespace

std::expected<YtdlpOffer, std::string> read_offer(const nlohmann::json& value) {
    auto form = common::json::read_bridge<detail::OfferForm>(value);
    if (!form) return std::unexpected(form.error());
    return YtdlpOffer{std::move(form->version), std::move(form->sha256), std::move(form->url),
                      form->size.value()};
}

// Chosen when the program is built; every architecture but aarch64 asks for "yt-dlp_linux".
std::string asset_name() {
#if defined(__aarch64__)
    return "yt-dlp_linux_aarch64";
#else
    return "yt-dlp_linux";
#endif
}

// Judges by the folder alone, whatever the file is called, and compares the paths as text without
// resolving links on disk.
bool is_managed(const core::Inner& inner, const fs::path& path) {
    auto parent = path.parent_path();
    if (path.empty() || parent.empty() || path == path.root_path()) return false;
    auto bin = site_task::managed_folder(inner);
    // The second comparison evens out trailing separators. For "/d/bin/./yt-dlp" the parent
    // "/d/bin/." normalizes to "/d/bin/", which differs from "/d/bin"; with a slash added to both
    // sides each becomes "/d/bin/".
    return parent.lexically_normal() == bin.lexically_normal() ||
           fs::path(parent.native() + "/").lexically_normal() ==
               fs::path(bin.native() + "/").lexically_normal();
}

// found says only that a path was chosen; a tool that does not start leaves version empty. busy is
// read after the version run, so it reflects the moment the status is returned.
Task<core::ToolStatus> ytdlp_version(std::shared_ptr<core::Inner> inner) {
    core::ToolStatus s;
    s.name = "yt-dlp";
    s.installable = true;
    if (auto path = site_task::ytdlp_path(*inner, inner->settings())) {
        s.found = true;
        s.path = common::utf8::lossy(path->native());
        s.version = co_await site::tool_version(*path, inner->data_dir());
        s.managed = is_managed(*inner, *path);
    }
    s.busy = busy.load();
    co_return s;
}

Task<std::expected<void, std::string>> install_ytdlp_from(std::shared_ptr<core::Inner> inner,
                                                          YtdlpOffer offer) {
    // Refused before any request is made: without 64 hex digits the comparison at the end could
    // not succeed.
    auto expected = common::text::ascii_lower(offer.sha256);
    if (expected.size() != 64 || expected.find_first_not_of("0123456789abcdef") != std::string::npos)
        co_return std::unexpected(std::string("no usable checksum for yt-dlp"));
    auto client = inner->client_for(inner->settings());
    if (!client) co_return std::unexpected(client.error());
    if (common::text::ascii_lower(std::string_view(offer.url).substr(0, 6)) == "https:")
        *client = client->with_redirect_check(stays_on_https);
    const auto limit = offer.size.value_or(kMaxToolBytes);
    auto bin = site_task::managed_folder(*inner);
    std::error_code ec;
    fs::create_directories(bin, ec);
    if (ec) co_return std::unexpected(fmt::format("cannot create {}: {}", bin.string(), ec.message()));
    auto final_path = bin / "yt-dlp";
    // In the same folder as the target, so that the rename stays within one file system and
    // replaces the old tool in one step.
    auto temporary = bin / "yt-dlp.download";

    core::http::Request request;
    request.url = offer.url;
    auto sending = client->execute(std::move(request));
    auto answer = co_await common::within(std::move(sending), engine::scaled(std::chrono::seconds(60)));
    if (!answer) co_return std::unexpected(std::string("the download server did not answer"));
    if (!*answer) co_return std::unexpected("cannot reach the download server: " + answer->error().text());
    auto& response = **answer;
    if (response.status() < 200 || response.status() > 299)
        co_return std::unexpected(fmt::format("the download server answered {} {}", response.status(),
                                              common::http_reason_phrase(response.status())));
    std::optional<std::uint64_t> total;
    if (auto length = response.header("Content-Length")) {
        try {
            total = std::stoull(*length);
        } catch (...) {
        }
    }
    if (total && *total > limit) co_return std::unexpected(too_large(offer, limit));

    // A link planted under the name could send the bytes elsewhere: the name is removed and made anew.
    ::unlink(temporary.c_str());
    // Created without execute permission, which comes only after the checksum. Close-on-exec
    // matters because a child that inherited this descriptor would keep the file open for writing,
    // and Linux refuses to run such a file.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        co_return std::unexpected(
            fmt::format("cannot write {}: {}", temporary.string(), std::strerror(errno)));
    // From here on every failure leaves through this, so that neither the descriptor nor a partial
    // file remains. Setting fd to -1 prevents a second close of a number that may already belong
    // to another file.
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        if (fd >= 0) ::close(fd);
        fd = -1;
        std::error_code ignored;
        fs::remove(temporary, ignored);
        log().warn("yt-dlp install failed: {}", text);
        return std::unexpected(std::move(text));
    };
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    std::uint64_t written = 0;
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    for (;;) {
        auto reading = response.next();
        // The limit is for each piece, not for the whole download: a slow transfer goes on as long
        // as something arrives within every 60 s (scaled).
        auto piece = co_await common::within(std::move(reading), engine::scaled(std::chrono::seconds(60)));
        if (!piece) co_return fail("the download stalled");
        if (!*piece) co_return fail("download interrupted: " + piece->error().text());
        if (!**piece) break;
        const auto& chunk = ***piece;
        // written never exceeds limit, so the subtraction cannot wrap, while a sum could. With
        // limit 100 and written 90, a chunk of 10 passes and one of 11 fails before it is written.
        if (chunk.size() > limit - written) co_return fail(too_large(offer, limit));
        EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
        if (auto w = write_all(fd, reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()); !w)
            co_return fail(w.error());
        written += chunk.size();
        if (auto now = std::chrono::steady_clock::now(); now - last >= std::chrono::milliseconds(200)) {
            last = now;
            emit_progress(*inner, written, total);
        }
    }
    ::close(fd);
    fd = -1;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(digest.get(), out, &n);
    // A body cut short is caught here too: the size is only an upper limit, the checksum decides.
    auto actual = lower_hex(out, n);
    // Compared before the file is made executable, moved or run.
    if (actual != expected)
        co_return fail(fmt::format("the download does not match its published checksum (got {}, expected {})",
                                   actual, expected));
    // Mode first, then rename: the file is executable from the moment it bears its final name, and
    // a tool already running keeps its old file.
    if (::chmod(temporary.c_str(), 0755) != 0) co_return fail(std::strerror(errno));
    fs::rename(temporary, final_path, ec);
    if (ec) co_return fail(fmt::format("cannot install {}: {}", final_path.string(), ec.message()));
    emit_progress(*inner, total.value_or(0), total);
    inner->store().set_kv(kUpdatedAt, std::to_string(inner->time().wall_ms()));
    log().info("yt-dlp written to {}", final_path.string());
    co_return std::expected<void, std::string>{};
}

Task<std::expected<core::ToolStatus, std::string>> install_ytdlp(std::shared_ptr<core::Inner> inner) {
    if (busy.exchange(true))
        co_return std::unexpected(std::string("yt-dlp is already being installed or updated"));
    {
        // The block ends the hold before the status is taken, so that the status does not report
        // this very install as busy.
        BusyHold hold;
        auto offer = co_await fetch_offer(*inner);
        if (!offer) co_return std::unexpected(offer.error());
        auto done = co_await install_ytdlp_from(inner, std::move(*offer));
        if (!done) co_return std::unexpected(done.error());
    }
    auto status = co_await ytdlp_version(inner);
    // The checksum shows only that the offered bytes arrived; running the tool shows that this
    // machine can start it.
    if (!status.version) co_return std::unexpected(std::string("yt-dlp was installed but does not start"));
    log().info("installed yt-dlp {}", *status.version);
    co_return status;
}

Task<std::expected<core::ToolStatus, std::string>> update_ytdlp(std::shared_ptr<core::Inner> inner) {
    auto path = site_task::ytdlp_path(*inner, inner->settings());
    if (!path) co_return std::unexpected(std::string("yt-dlp is not installed"));
    if (!is_managed(*inner, *path))
        co_return std::unexpected(
            fmt::format("{} was not installed by Jorv; update it the way it was installed (for the system's "
                        "package: sudo apt "
                        "install --only-upgrade yt-dlp)",
                        common::utf8::lossy(path->native())));
    if (busy.exchange(true))
        co_return std::unexpected(std::string("yt-dlp is already being installed or updated"));
    {
        BusyHold hold;
        auto offer = co_await fetch_offer(*inner);
        if (!offer) co_return std::unexpected(offer.error());
        auto installed = co_await site::tool_version(*path, inner->data_dir());
        // An empty version never equals the offered one, so a tool that does not start is
        // installed again. Any difference counts, an older offer included.
        if (installed == offer->version) {
            log().info("yt-dlp {} is the newest", *installed);
            inner->store().set_kv(kUpdatedAt, std::to_string(inner->time().wall_ms()));
        } else {
            log().info("yt-dlp update: {} → {}", installed.value_or("?"), offer->version);
            auto done = co_await install_ytdlp_from(inner, std::move(*offer));
            if (!done) co_return std::unexpected(done.error());
        }
    }
    co_return co_await ytdlp_version(inner);
}

void ytdlp_maybe_update(const std::shared_ptr<core::Inner>& inner, const core::Settings& settings) {
    if (!settings.ytdlp_auto_update || busy.load()) return;
    if (core::services::current().tool_server.empty()) return;
    auto path = site_task::ytdlp_path(*inner, settings);
    if (!path || !is_managed(*inner, *path)) return;
    std::int64_t last = 0;
    if (auto stored = inner->store().get_kv(kUpdatedAt)) {
        try {
            std::size_t used = 0;
            last = std::stoll(*stored, &used);
            // A stamp with trailing text, such as "123x" with 3 of 4 characters used, counts as
            // none, like a missing or unreadable one: last is then 0 and the update is due.
            if (used != stored->size()) last = 0;
        } catch (...) {
            last = 0;
        }
    }
    auto now = std::max<std::int64_t>(inner->time().wall_ms(), 0);
    if (now - last < kDay) return;
    // Stamped before the task starts: calls that follow then do not start another, and a failed
    // attempt also waits a day.
    inner->store().set_kv(kUpdatedAt, std::to_string(now));
    // inner is passed as an argument, not captured: the coroutine keeps its parameters in its own
    // frame, whereas captures would die with the temporary lambda at the end of this statement.
    inner->spawn_task([](std::shared_ptr<core::Inner> held) -> Task<void> {
        auto r = co_await update_ytdlp(held);
        if (!r) log().warn("yt-dlp background update failed: {}", r.error());
    }(inner));
}

}  // namespace jorv::media::tools
