/*
 * Chooses where the bytes of a download's archive come from and runs list() over them. A completed
 * download is read from its saved file. For others, preview() resolves a WeTransfer address if
 * there is one, opens the transfer source to learn size and range support, and joins it with the
 * part file in a PartialRange. That reader records the kind of its last failure, which preview()
 * uses to choose the final message. File, store and source-building work is handed to
 * rt::blocking.
 */
#include "core/zip/zip_preview.hpp"

#include <atomic>
#include <system_error>

#include "core/adds/wetransfer.hpp"
#include "core/filename.hpp"
#include "core/manager/inner.hpp"
#include "core/rt.hpp"
#include "core/services.hpp"

namespace jorv::core::zippreview {
namespace {

namespace fs = std::filesystem;

// The number in this text repeats kServerWait, so the two have to change together.
constexpr std::string_view kSilentServer = "the server did not answer within 30 seconds";
constexpr std::string_view kNotDownloaded = "that part of the archive is not downloaded yet";

std::atomic<double> limit_scale{1.0};

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The record a WeTransfer address is fetched as, naming the download once the service told its file.
Task<std::expected<DownloadRecord, std::string>> wetransfer_record(std::shared_ptr<Inner> inner,
                                                                   DownloadRecord rec, wetransfer::Link link,
                                                                   Settings settings) {
    auto get_client = [inner, settings] { return inner->client_for(settings); };
    auto client = co_await rt::blocking(std::move(get_client));
    if (!client) co_return fail(client.error());
    auto direct = co_await wetransfer::direct_link(*client, std::move(link));
    if (!direct) co_return fail(direct.error());
    // Apart from this name, the changes are made to the local copy of the record. A name that is
    // already locked is kept.
    if (!rec.name_locked) inner->set_name_locked(rec.id, util::sanitize_file_name(direct->name));
    rec.url = direct->url;
    // The final address and cookies were stored alongside the old address, so they are cleared
    // when the direct one replaces it.
    rec.final_url.reset();
    rec.cookies.reset();
    co_return rec;
}

// When `ranges` is false, the source still supplies the size, but preview() does not read archive
// bytes from it.
struct Remote {
    std::shared_ptr<Source> source;
    std::uint64_t size = 0;
    bool ranges = false;
};

// The source, with the size and range support the record knows or the server's first answer tells.
Task<std::expected<Remote, std::string>> open_remote(std::shared_ptr<Inner> inner, DownloadRecord rec,
                                                     Settings settings) {
    auto build = [inner, rec, settings] { return inner->build_source(rec, settings); };
    auto built = co_await rt::blocking(std::move(build));
    if (!built) co_return fail(built.error());
    Remote remote{*built};
    // A record that knows both facts needs no request here, even if the known answer is that
    // ranges are not supported.
    if (rec.size && rec.resumable) {
        remote.size = *rec.size;
        remote.ranges = *rec.resumable;
        co_return remote;
    }
    // The result has two layers: an empty outer value means the time ran out, and an inner error
    // is the server's or the connection's own.
    auto first = co_await common::within(remote.source->first(), ZipLimits::scaled(kServerWait));
    if (!first) co_return fail(kSilentServer);
    if (!*first) co_return fail(first->error().message());
    // The body is dropped unread: only the answer's facts are needed.
    FirstResponse facts = std::move((**first).first);
    (**first).second.reset();
    // The source learns the facts here, before any range is asked of it.
    remote.source->set_known(facts.total_size, facts);
    // Without a total size there is no way to tell where the end record lies, so listing cannot
    // start.
    if (!facts.total_size) {
        co_return fail(
            "the server does not tell the file size, so the archive's contents can't be listed before the "
            "download finishes");
    }
    remote.size = *facts.total_size;
    remote.ranges = facts.resumable;
    co_return remote;
}

}  // namespace

std::chrono::nanoseconds ZipLimits::scaled(std::chrono::nanoseconds limit) {
    // The programs' test-services time scale, and over it the hook of the tests that drive the preview
    // in process.
    const double factor = limit_scale.load() * services::current().time_scale;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(limit.count()) * factor));
}

void ZipLimits::set_scale(double factor) {
    // Zero, a negative number or NaN restores the normal scale, as none of them is greater than 0.
    limit_scale.store(factor > 0 ? factor : 1.0);
}

Covered covered_of(const std::vector<StoredSegment>& segments) {
    Covered out;
    for (const auto& s : segments) {
        if (s.downloaded == 0) continue;
        // The sum is capped at UINT64_MAX instead of wrapping to a small end.
        std::uint64_t end = s.downloaded > UINT64_MAX - s.start ? UINT64_MAX : s.start + s.downloaded;
        // A segment's end is its last byte, inclusive, hence the + 1, which the test keeps from
        // overflowing. Start 100, 50 bytes downloaded and end 120 give [100, 121), not [100, 150).
        if (s.end && *s.end < UINT64_MAX) end = std::min(end, *s.end + 1);
        out.emplace_back(s.start, end);
    }
    return out;
}

Task<std::expected<Bytes, std::string>> fetch_range(Source& source, std::uint64_t offset, std::uint64_t len) {
    // The range's last byte is inclusive, so an empty request cannot be expressed; at offset 0 the
    // subtraction below would wrap.
    if (len == 0) co_return Bytes{};
    auto body = co_await source.open(offset, offset + len - 1);
    if (!body) co_return fail(body.error().message());
    Bytes out;
    while (out.size() < len) {
        auto chunk = co_await (*body)->chunk();
        if (!chunk) co_return fail(chunk.error().message());
        // An empty chunk value marks the end of the body. The bytes so far go back as a short
        // result, which read_span turns into an error.
        if (!*chunk) break;
        const auto& piece = **chunk;
        // Drops any surplus, so a body longer than the request never yields more than len bytes.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), len - out.size()));
        out.append(reinterpret_cast<const char*>(piece.data()), take);
    }
    co_return out;
}

Task<std::expected<Bytes, std::string>> PartialRange::read(std::uint64_t offset, std::uint64_t len) {
    // Cleared on each call, so last_fault() describes the latest read and not an earlier one.
    fault_ = Fault::None;
    if (part_ && len <= UINT64_MAX - offset) {
        for (const auto& [start, end] : covered_) {
            // One range has to hold the whole request. Adjacent ranges are not joined: with [0,
            // 100) and [100, 200), a read of 50 to 150 goes to the server.
            if (start <= offset && offset + len <= end) {
                FileRange file(*part_);
                auto got = co_await file.read(offset, len);
                // A failed read of the part file is returned as it is, without trying the server.
                if (!got) fault_ = Fault::Other;
                co_return got;
            }
        }
    }
    if (remote_) {
        if (len == 0) co_return Bytes{};
        // The limit spans the whole request, from opening it to the last chunk, rather than each
        // chunk.
        auto got =
            co_await common::within(fetch_range(*remote_, offset, len), ZipLimits::scaled(kServerWait));
        if (!got) {
            fault_ = Fault::ServerSilent;
            co_return fail(kSilentServer);
        }
        if (!*got) fault_ = Fault::Other;
        co_return std::move(*got);
    }
    fault_ = Fault::NotDownloaded;
    co_return fail(kNotDownloaded);
}

Task<std::expected<ZipListing, std::string>> preview(std::shared_ptr<Inner> inner, std::uint64_t id) {
    auto rec = inner->record(id);
    if (!rec) co_return fail("no such download");
    if (rec->kind != Kind::Http && rec->kind != Kind::Ftp)
        co_return fail("video streams are not ZIP archives");

    if (rec->status == DownloadStatus::Completed) {
        const fs::path path = fs::path(rec->save_dir) / rec->file_name;
        // The size is measured on disk, because the end record is searched from the file's actual
        // end.
        auto measure = [path]() -> std::expected<std::uint64_t, std::string> {
            std::error_code ec;
            auto n = fs::file_size(path, ec);
            if (ec) return fail("cannot open " + path.string() + ": " + ec.message());
            return n;
        };
        auto size = co_await rt::blocking(std::move(measure));
        if (!size) co_return fail(size.error());
        FileRange file(path);
        // list() holds the reader by reference, so it is awaited here, while `file` is still
        // alive.
        co_return co_await list(file, *size);
    }

    auto settings = inner->settings();
    DownloadRecord fetch_rec = *rec;
    if (auto link = wetransfer::link_of(rec->url)) {
        auto direct = co_await wetransfer_record(inner, *rec, std::move(*link), settings);
        if (!direct) co_return fail(direct.error());
        fetch_rec = std::move(*direct);
    }
    auto remote = co_await open_remote(inner, std::move(fetch_rec), settings);
    if (!remote) co_return fail(remote.error());

    auto find_part = [inner, id, temp = rec->temp_path]() {
        std::pair<std::optional<fs::path>, Covered> out;
        std::error_code ec;
        // Checkpoints count only while the part file exists; without it the reader gets no path
        // and no ranges.
        if (temp && fs::is_regular_file(*temp, ec)) {
            out.first = fs::path(*temp);
            out.second = covered_of(inner->store().load_segments(id));
        }
        return out;
    };
    auto local = co_await rt::blocking(std::move(find_part));
    // A source without range support is withheld, which leaves the reader with the part file
    // alone.
    std::shared_ptr<Source> source = remote->ranges ? remote->source : nullptr;
    remote->source.reset();
    // Noted before the move below empties `source`.
    const bool from_server = source != nullptr;
    PartialRange reader(std::move(local.second), std::move(local.first), std::move(source));
    auto listing = co_await list(reader, remote->size);
    // The advice to wait for the download is given only when bytes were missing and no server
    // could supply them. Other failures, such as a damaged archive, keep their own text.
    if (!listing && !from_server && reader.last_fault() == PartialRange::Fault::NotDownloaded) {
        co_return fail(
            "this server does not support partial requests, so the archive's contents can be listed only "
            "after "
            "the download finishes");
    }
    co_return listing;
}

}  // namespace jorv::core::zippreview
