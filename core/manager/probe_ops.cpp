// The address probe: what an address leads to (a file, a web page, a stream, a site page, a WeTransfer
// transfer) and where an add would put it. It stores nothing; trouble on the server's side comes back
// as a result with a warning, so the user can still add the download.
#include <algorithm>

#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "core/adds/adds.hpp"
#include "core/adds/plan.hpp"
#include "core/adds/wetransfer.hpp"
#include "core/filename.hpp"
#include "core/manager/probe_steps.hpp"
#include "core/manager/records.hpp"
#include "core/manager/request_login.hpp"
#include "core/net/ftp.hpp"
#include "core/net/http_source.hpp"

namespace jorv::core {

namespace fs = std::filesystem;

namespace {

// The 30 seconds named here repeat the limit that probe_remote gives to timed; change both
// together.
constexpr std::string_view kNoAnswer = "the server did not answer within 30 seconds";
constexpr std::string_view kWebPage =
    "The server returned a web page, not a file. The link may need a login or may have expired.";

// What stays fixed during one probe. It is held by value, so the settings do not change under a
// probe that is suspended on the network.
struct Ctx {
    std::string address;  // normalised
    ProbeRequest request;
    Settings settings;
};

// What one branch of probe_remote has learned, before place_probe turns it into a result. The
// defaults describe a plain HTTP file of unknown size that cannot be resumed, so a branch sets
// only what it found out.
struct Fields {
    std::string file_name;
    std::string final_url;
    std::optional<std::uint64_t> size;
    bool resumable = false;
    std::optional<std::string> mime;
    Kind kind = Kind::Http;
    std::optional<MediaInfo> media;
    std::optional<Failure> warning;
};

// The name, category and folder an add would give, whether that file is already there, and then the
// name a rename would give it, as the add would find it now.
void place(ProbeResult& r, const AddRequest& asked, const Settings& settings,
           std::optional<std::string> page_title, const util::PathClaims& claims) {
    // Takes a copy of the probed name, because r.file_name is overwritten by the plan's name just
    // below.
    adds::Probed probed{r.file_name, r.final_url, r.kind, r.media.has_value(), std::move(page_title)};
    auto plan = adds::plan(asked, r.url, settings, &probed);
    r.file_name = std::move(plan.file_name);
    r.category = std::move(plan.category);
    r.save_dir = std::move(plan.folder);
    std::error_code ec;
    // The error_code form does not throw; a folder that cannot be examined counts as not holding
    // the file.
    r.file_exists = fs::exists(fs::path(r.save_dir) / r.file_name, ec) && !ec;
    // Cleared because probe_pending places the same result a second time, and a free name from the
    // first folder must not survive into the second.
    r.free_name.reset();
    // A known address needs a free name too, even when no file of that name is on disk.
    if (r.file_exists || r.duplicate_of) {
        auto free = util::unique_path(r.save_dir, r.file_name, claims, std::nullopt);
        r.free_name = common::utf8::lossy(free.filename().native());
    }
}

// Every branch of probe_remote that has something to show ends here or passes its result through
// place_shared_file or media_probe_result, both of which call this. Duplicates are looked up by
// the address asked for, not by the one it redirects to. The name must be set before place runs,
// since the plan starts from it.
ProbeResult place_probe(Inner& inner, const Ctx& ctx, Fields f) {
    ProbeResult r;
    r.url = ctx.address;
    r.duplicate_of = inner.find_by_url(ctx.address);
    r.final_url = std::move(f.final_url);
    r.file_name = std::move(f.file_name);
    r.size = f.size;
    r.resumable = f.resumable;
    r.mime = std::move(f.mime);
    r.kind = f.kind;
    r.media = std::move(f.media);
    if (f.warning) {
        r.warning = f.warning->text;
        r.warning_text = failure_text(*f.warning);
    }
    // Only the referer is passed to the plan here; probe_pending places the result again with the
    // whole offer.
    AddRequest asked;
    asked.referer = ctx.request.referer;
    place(r, asked, ctx.settings, std::nullopt, inner);
    return r;
}

// A share link's file, probed in its place: the file's own answer under the name the link gives it, and its
// failure worded by its kind.
ProbeResult place_shared_file(Inner& inner, const Ctx& ctx, const ProbeResult& nested,
                              const wetransfer::DirectLink& direct) {
    Fields f;
    f.file_name = util::sanitize_file_name(direct.name);
    // The size the server reported wins; the size stated with the link is used only when the
    // server gave none.
    f.size = nested.size ? nested.size : direct.size;
    f.final_url = nested.final_url;
    f.mime = nested.mime;
    f.resumable = nested.resumable;
    if (nested.warning) f.warning = Failure::words(*nested.warning);
    auto placed = place_probe(inner, ctx, std::move(f));
    // Rebuilding the warning from plain words loses its kind, so the wording made from the
    // original kind is copied back over what place_probe produced.
    placed.warning_text = nested.warning_text;
    return placed;
}

// Turns a site description, or its failure, into a result. Both give Kind::Site and a name, so the
// user can still add the page when the description failed.
ProbeResult media_probe_result(Inner& inner, const Ctx& ctx,
                               std::expected<MediaInfo, adds::SiteFailure> site) {
    if (!site) {
        Fields f;
        f.file_name = adds::media_file_name(util::file_name_from_url(ctx.address));
        f.final_url = ctx.address;
        f.kind = Kind::Site;
        // A failure with text becomes a warning. One without text is reported through needs_tool
        // instead, and the result then carries no warning.
        if (site.error().text) f.warning = Failure::words(*site.error().text);
        auto r = place_probe(inner, ctx, std::move(f));
        if (!site.error().text) r.needs_tool = "yt-dlp";
        return r;
    }
    Fields f;
    // The page's title is preferred as the name; without one, the name comes from the address.
    std::string base =
        site->site && site->site->title ? *site->site->title : util::file_name_from_url(ctx.address);
    f.file_name = adds::media_file_name(util::sanitize_file_name(base));
    // The first variant stands for the download's size, or the first audio track when there are no
    // variants. With neither, the size stays unknown.
    if (!site->variants.empty())
        f.size = site->variants.front().size;
    else if (!site->audio.empty())
        f.size = site->audio.front().size;
    f.resumable = true;
    f.kind = Kind::Site;
    f.final_url = ctx.address;
    f.media = std::move(*site);
    return place_probe(inner, ctx, std::move(f));
}

// Outside input reaches the HTTP client only as valid header lines.
ProbeRequest cleaned(ProbeRequest r) {
    r.context() = adds::valid_request(std::move(r.context()));
    return r;
}

// Runs op against a timer. An empty result means the timer won, which keeps running out of time
// apart from a failure that op itself returns inside T.
template <class T>
Task<std::optional<T>> timed(Task<T> op, std::chrono::nanoseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(adds::ProbeLimits::scaled(limit));
    auto expiry = timer.async_wait(common::use_tuple);
    auto outcome = co_await common::race(std::move(op), std::move(expiry));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

}  // namespace

// Tries the address as FTP, site page, share link, stream by its address and finally plain HTTP;
// the first that fits decides. An error is returned when no probe could be made, while a server
// that fails or stays silent gives a result with a warning. Nested links call this again with
// depth + 1.
Task<std::expected<ProbeResult, std::string>> Inner::probe_remote(ProbeRequest request, int depth) {
    // Keeps this object alive while the coroutine is suspended.
    auto self = shared_from_this();
    if (depth > adds::kMaxProbeDepth) co_return std::unexpected(std::string("too many nested links"));
    // Runs again for nested links, so an address supplied by a server passes the same check as one
    // typed by the user.
    auto parsed = adds::validate_url(request.url);
    if (!parsed) co_return std::unexpected(parsed.error());
    Ctx ctx{parsed->href(), cleaned(std::move(request)), settings()};
    const auto& req = ctx.request;

    // FTP: the request's own login only.
    if (parsed->scheme() == "ftp") {
        auto src = ftp::source(ctx.address, req.user, req.password,
                               adds::ProbeLimits::scaled(std::chrono::seconds(20)), std::nullopt,
                               ctx.settings, *this);
        // A source that cannot be set up is an error, but a failed first answer below is only a
        // warning, so the download can still be added.
        if (!src) co_return std::unexpected(src.error());
        std::shared_ptr<Source> source = std::move(*src);
        auto first = co_await source->first();
        Fields f;
        f.file_name = util::file_name_from_url(ctx.address);
        f.final_url = ctx.address;
        f.kind = Kind::Ftp;
        if (first) {
            f.size = first->first.total_size;
            f.resumable = first->first.resumable;
        } else {
            f.warning = first.error().failure();
        }
        co_return place_probe(*this, ctx, std::move(f));
    }

    // Video-site pages, and X posts whose photos are probed as files.
    if (req.kind == Kind::Site || adds::kind_for(ctx.address, std::nullopt, std::nullopt) == Kind::Site) {
        auto post = adds::x::post_of(ctx.address);
        // A link to one photo of a post tries the photo first. For other posts the site
        // description comes first, and the photo is the fallback when that fails.
        if (post && post->photo) {
            auto photo = co_await adds::probe_x_photo(*this, *post, req, ctx.settings, depth);
            if (photo) co_return std::move(*photo);
        }
        auto site = co_await adds::describe_site(*this, ctx.address, req, ctx.settings);
        if (!site && post) {
            auto photo = co_await adds::probe_x_photo(*this, *post, req, ctx.settings, depth);
            if (photo) co_return std::move(*photo);
        }
        co_return media_probe_result(*this, ctx, std::move(site));
    }

    // A WeTransfer share link: the file behind it is probed in its place.
    if (auto link = wetransfer::link_of(ctx.address)) {
        // Trouble in finding the file behind the link still gives a result under the link's own
        // name and address.
        auto failed = [&](std::string text) {
            Fields f;
            f.file_name = util::file_name_from_url(ctx.address);
            f.final_url = ctx.address;
            f.warning = Failure::words(std::move(text));
            return place_probe(*this, ctx, std::move(f));
        };
        auto client = client_for(ctx.settings);
        if (!client) co_return failed(client.error());
        auto direct = co_await wetransfer::direct_link(*client, *link);
        if (!direct) co_return failed(direct.error());
        // A copy with only the address replaced, so the request's other values go along to the
        // nested probe.
        ProbeRequest inner_req = req;
        inner_req.url = direct->url;
        auto nested = co_await probe_remote(std::move(inner_req), depth + 1);
        if (!nested) co_return std::unexpected(nested.error());
        co_return place_shared_file(*this, ctx, *nested, *direct);
    }

    // HTTP.
    auto headers = http::base_headers(req, ctx.settings.effective_user_agent());
    auto client = client_for(ctx.settings);
    if (!client) co_return std::unexpected(client.error());

    // Checked before any request, so a playlist known by its address is read as a stream and not
    // described as a small file.
    auto by_address = adds::kind_for(ctx.address, std::nullopt, std::nullopt);
    if (by_address == Kind::Hls || by_address == Kind::Dash) {
        auto stream = co_await adds::probe_stream(*this, *client, headers, ctx.address, req, ctx.settings);
        Fields f;
        f.file_name = adds::media_file_name(util::file_name_from_url(ctx.address));
        f.final_url = ctx.address;
        if (stream) {
            f.resumable = true;
            f.kind = stream->kind;
            f.media = std::move(*stream);
        } else {
            f.warning = Failure::words(stream.error());
        }
        co_return place_probe(*this, ctx, std::move(f));
    }

    auto a = http_source::args_for(with_saved_login(*this, req, ctx.address), ctx.address,
                                   ctx.settings.effective_user_agent());
    a.client = *client;
    auto source = std::make_shared<HttpSource>(std::move(a));
    auto first_op = source->first();
    auto first = co_await timed(std::move(first_op), std::chrono::seconds(30));

    Fields f;
    f.file_name = util::file_name_from_url(ctx.address);
    f.final_url = ctx.address;
    // Two layers: the outer optional is empty when time ran out, the inner value holds the
    // server's failure. The outer one must be tested first.
    if (!first) {
        f.warning = Failure(FailureKind::TimedOut, std::string(kNoAnswer));
        co_return place_probe(*this, ctx, std::move(f));
    }
    if (!*first) {
        f.warning = (*first).error().failure();
        co_return place_probe(*this, ctx, std::move(f));
    }
    // Moved out before the response and its source are released; everything below reads only this
    // head.
    FirstResponse head = std::move((**first).first);
    (**first).second.reset();  // only the head is used
    source.reset();

    std::optional<std::string_view> mime;
    if (head.mime_type) mime = *head.mime_type;
    // The second look catches playlists that only the redirect target or the MIME type gives away.
    // If the stream probe fails, the code goes on and describes the answer as an ordinary file.
    auto by_answer = adds::kind_for(head.final_url, std::nullopt, mime);
    if (by_answer == Kind::Hls || by_answer == Kind::Dash) {
        auto stream = co_await adds::probe_stream(*this, *client, headers, head.final_url, req, ctx.settings);
        if (stream) {
            Fields s;
            s.file_name = adds::media_file_name(util::file_name_from_url(ctx.address));
            s.final_url = head.final_url;
            s.resumable = true;
            s.mime = head.mime_type;
            s.kind = stream->kind;
            s.media = std::move(*stream);
            co_return place_probe(*this, ctx, std::move(s));
        }
    }

    std::optional<std::string_view> offered;
    if (head.file_name) offered = *head.file_name;
    f.file_name = filename::resolve(offered, head.final_url, ctx.address, mime);
    f.final_url = head.final_url;
    f.size = head.total_size;
    f.resumable = head.resumable;
    f.mime = head.mime_type;
    // Compared as a prefix, so a type followed by parameters, such as text/html; charset=utf-8,
    // counts as a page.
    bool web_page = head.mime_type && head.mime_type->size() >= 9 && head.mime_type->starts_with("text/html");
    if (web_page) {
        // A short link may redirect to a share link. The probe starts over with that address, so
        // the result carries it as its url, and the higher depth ends a chain of such links.
        if (wetransfer::link_of(head.final_url)) {
            ProbeRequest again = req;
            again.url = head.final_url;
            co_return co_await probe_remote(std::move(again), depth + 1);
        }
        // A page may hold media although its address did not say so. If the description fails, the
        // page is reported as a file with a warning.
        auto site = co_await adds::describe_site(*this, ctx.address, req, ctx.settings);
        if (site) co_return media_probe_result(*this, ctx, std::move(site));
        f.warning = Failure::words(std::string(kWebPage));
    }
    co_return place_probe(*this, ctx, std::move(f));
}

// Probes an offer that is waiting in the File Info window. It works on a copy, so the offer stays
// in place to be confirmed or cancelled, even if that happens while the probe runs.
Task<std::expected<ProbeResult, std::string>> Inner::probe_pending(std::uint64_t id) {
    auto self = shared_from_this();
    auto pending = pending_.pending_request(id);
    if (!pending) co_return std::unexpected(std::string("this download offer has expired"));
    auto& [offer, title] = *pending;
    ProbeRequest req;
    req.url = offer.url;
    req.kind = offer.kind;
    req.context() = offer.context();
    auto probed = co_await probe_remote(std::move(req));
    if (!probed) co_return std::unexpected(probed.error());
    auto r = std::move(*probed);
    // The size that came with the offer is only a fallback for a server that states none.
    if (!r.size) r.size = offer.size_hint;
    // The offer's own name, page and folder decide where it goes, as its add will.
    place(r, offer, settings(), std::move(title), *this);
    co_return r;
}

}  // namespace jorv::core
