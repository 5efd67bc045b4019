#include "app/commands/bodies.hpp"
#include "app/commands/records.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "core/adds/adds.hpp"
#include "core/adds/batch.hpp"
#include "core/manager/inner.hpp"

namespace jorv::app::commands {
namespace {

namespace json = common::json;

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

template <class T>
Answer write_or_fail(const std::expected<T, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return json::write(*r);
}

bool blank(const std::optional<std::string>& s) {
    return !s || common::text::trim_white_space(*s).empty();
}

common::Task<Answer> probe_url(Ctx ctx, core::ProbeRequest req) {
    auto inner = ctx.env.inner;
    auto result = co_await inner->probe_remote(std::move(req));
    co_return write_or_fail(result);
}

// Probes a pending offer with everything it carries, then fits the answer to the offer: its own name or
// page title, its folder, and the category and file check that follow from them.
common::Task<Answer> probe_pending(Ctx ctx, Id id) {
    auto inner = ctx.env.inner;
    auto pending = inner->pending_request(id);
    if (!pending) co_return fail("this download offer has expired");
    const auto& [offer, title] = *pending;
    core::ProbeRequest req;
    req.url = offer.url;
    req.kind = offer.kind;
    req.referer = offer.referer;
    req.cookies = offer.cookies;
    req.user_agent = offer.user_agent;
    req.headers = offer.headers;
    req.post_data = offer.post_data;
    req.user = offer.user;
    req.password = offer.password;
    auto probed = co_await inner->probe_remote(std::move(req));
    if (!probed) co_return std::unexpected(probed.error());
    auto r = std::move(*probed);
    if (!r.size) r.size = offer.size_hint;
    bool title_rule = false;
    if (!blank(offer.file_name)) {
        if (!r.media)
            r.file_name = core::util::sanitize_file_name(*offer.file_name);
        else if (r.kind != core::Kind::Site)
            title_rule = true;
    } else if (r.kind != core::Kind::Site && r.media) {
        title_rule = true;
    }
    if (title_rule && !blank(title))
        r.file_name = core::adds::media_file_name(core::util::sanitize_file_name(*title));
    auto settings = inner->settings();
    auto origins = core::adds::origin_urls(offer.url, offer.page_url, offer.referer);
    origins.push_back(r.final_url);
    const auto& cat = settings.category_for(core::util::ext_of(r.file_name), origins);
    r.category = cat.id;
    r.save_dir = blank(offer.save_dir) ? cat.save_dir : *offer.save_dir;
    std::error_code ec;
    auto st = std::filesystem::symlink_status(std::filesystem::path(r.save_dir) / r.file_name, ec);
    r.file_exists = !ec && st.type() != std::filesystem::file_type::not_found;
    co_return json::write(r);
}

}  // namespace

void bind_add_bodies(Dispatcher& d) {
    d.bind<cmd::add_download>([](Ctx& ctx, core::AddRequest req) -> Answer {
        return write_or_fail(ctx.env.inner->add(std::move(req)));
    });
    d.bind<cmd::get_pending>([](Ctx& ctx, Id id) -> Answer {
        auto view = ctx.env.inner->get_pending(id);
        if (!view) return fail("this download offer has expired");
        return json::write(*view);
    });
    d.bind<cmd::cancel_pending>([](Ctx& ctx, Id id) -> Answer {
        ctx.env.inner->cancel_pending(id);
        return null_answer();
    });
    d.bind<cmd::confirm_pending>([](Ctx& ctx, Id id, core::AddRequest req) -> Answer {
        return write_or_fail(ctx.env.inner->confirm_pending(id, std::move(req)));
    });
    d.bind<cmd::new_pending_from_url>(
        [](Ctx& ctx, Text url, std::optional<core::PendingExtra> extra) -> Answer {
            std::optional<std::string> user, password, referer;
            if (extra) {
                user = extra->user;
                referer = extra->referer;
                if (extra->password && !extra->password->empty()) password = extra->password;
            }
            return write_or_fail(ctx.env.inner->new_pending_from_url(
                url, std::move(referer), std::move(user), std::move(password), core::PendingSource::Manual));
        });
    d.bind<cmd::new_pending_links>([](Ctx& ctx, Texts urls, core::LinksSource source) -> Answer {
        std::vector<std::pair<std::string, std::string>> links;
        links.reserve(urls.size());
        for (auto& u : urls) links.emplace_back(std::move(u), std::string());
        return json::write(ctx.env.inner->new_pending_links(links, source, core::AddRequest{}));
    });
    d.bind<cmd::get_pending_links>([](Ctx& ctx, Id id) -> Answer {
        auto list = ctx.env.inner->get_pending_links(id);
        if (!list) return fail("this link list has expired");
        return json::write(*list);
    });
    d.bind<cmd::cancel_pending_links>([](Ctx& ctx, Id id) -> Answer {
        ctx.env.inner->cancel_pending_links(id);
        return null_answer();
    });
    d.bind<cmd::batch_expand>(
        [](Ctx&, core::BatchRequest req) -> Answer { return write_or_fail(core::batch::expand(req)); });
    d.bind<cmd::update_download>([](Ctx& ctx, Id id, core::DownloadPatch patch) -> Answer {
        return write_or_fail(ctx.env.inner->update(id, std::move(patch)));
    });
    d.bind<cmd::move_download>([](Ctx& ctx, Id id, Text path) -> Answer {
        return write_or_fail(ctx.env.inner->move_download(id, path));
    });
    d.bind<cmd::probe_url>(probe_url);
    d.bind<cmd::probe_pending>(probe_pending);
    d.bind<cmd::add_links>([](Ctx& ctx, core::AddLinksRequest req) -> Answer {
        return write_or_fail(ctx.env.inner->add_links(std::move(req)));
    });
}

}  // namespace jorv::app::commands
