/*
 * Answers two kinds of probe: what qualities a stream address offers, and what file lies behind a
 * photo post. The stream side hands the address to resolve_url under a time limit and flattens the
 * outcome into a result or a text. The photo side asks the lookup endpoint for the post as JSON,
 * picks one photo address from it and sends that back through the core's own probe, one level
 * deeper.
 */
#include "media/probe_task.hpp"

#include "common/fmt.hpp"
#include "common/log.hpp"
#include "core/services.hpp"
#include "media/resolve.hpp"
#include "media/x.hpp"

namespace jorv::media::probe_task {

namespace {

// The post's lookup answer as JSON, or the failure's text.
Task<std::expected<nlohmann::json, std::string>> lookup(core::http::Client client, std::string address) {
    core::http::Request request;
    request.url = std::move(address);
    request.headers.set("User-Agent", "Mozilla/5.0 (compatible; Jorv)");
    auto answer = co_await client.execute(std::move(request));
    if (!answer) co_return std::unexpected("X did not answer: " + answer.error().text());
    if (answer->status() < 200 || answer->status() > 299)
        co_return std::unexpected(fmt::format("X answered {} for this post", answer->status()));
    std::string body;
    // Each read has two layers: an error means the transfer broke off, and an empty value inside a
    // success means the body has ended.
    for (;;) {
        auto piece = co_await answer->next();
        if (!piece) co_return std::unexpected("X: " + piece.error().text());
        if (!*piece) break;
        body.append(reinterpret_cast<const char*>((*piece)->data()), (*piece)->size());
    }
    try {
        co_return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        co_return std::unexpected(std::string("X: ") + e.what());
    }
}

}  // namespace

Task<std::expected<core::MediaInfo, std::string>> probe_stream(core::http::Client client,
                                                               core::http::HeaderMap headers,
                                                               std::string address,
                                                               core::ProbeRequest request) {
    // A probe asks no login up front: the cookie alone.
    core::http::add_credentials(headers, core::RequestContext{.cookies = request.cookies});
    // Named first: g++ 12 destroys a braced temporary twice inside a co_await expression.
    resolve::Request wanted;
    wanted.url = std::move(address);
    wanted.headers = std::move(headers);
    auto resolving = resolve::resolve_url(std::move(client), std::move(wanted));
    auto resolved = co_await common::within(std::move(resolving),
                                            core::adds::ProbeLimits::scaled(std::chrono::seconds(30)));
    // The outer optional is empty when the time ran out, and the expected inside it carries the
    // resolver's own outcome, so the timeout must be tested before *resolved is read.
    if (!resolved) co_return std::unexpected(std::string("timed out reading the playlist"));
    if (!*resolved) co_return std::unexpected(resolved->error().display());
    co_return std::move(**resolved);
}

// No failure reported by a step reaches the caller as an error: it sees nullopt, and the reason
// goes at most to the log. A post without photos and a failed nested probe leave no line here.
Task<std::optional<core::ProbeResult>> probe_x_photo(core::Inner& inner, core::adds::XPost post,
                                                     core::ProbeRequest request, core::Settings settings,
                                                     int depth) {
    auto& log = common::log::get("manager");
    auto failed = [&](const std::string& error) { log.info("X post {}: no photos ({})", post.id, error); };
    auto client = inner.client_for(settings);
    if (!client) {
        failed("X did not answer: " + client.error());
        co_return std::nullopt;
    }
    auto base = core::services::current().x_endpoint.value_or(std::string(kXEndpoint));
    auto address = common::url::parse(
        fmt::format("{}/tweet-result?id={}&lang=en&token={}", base, post.id, x::token(post.id)));
    if (!address) {
        failed(fmt::format("X: {}", common::url::message(address.error())));
        co_return std::nullopt;
    }
    auto looking = lookup(*client, address->href());
    auto answer = co_await common::within(std::move(looking),
                                          core::adds::ProbeLimits::scaled(std::chrono::seconds(20)));
    if (!answer || !*answer) {
        failed(answer ? answer->error() : "X did not answer: timed out");
        co_return std::nullopt;
    }
    auto photos = x::photo_urls(**answer);
    if (photos.empty()) co_return std::nullopt;
    // The post counts photos from 1 and defaults to the first; a number past the end takes the
    // last. Asked for 5 of 3, chosen is 3 and the index 2.
    auto chosen = std::min<std::uint64_t>(post.photo.value_or(1), photos.size());
    // The copy keeps the request's other fields, such as its cookies; only the address and referer
    // change.
    auto nested = request;
    nested.url = photos[chosen - 1];
    nested.referer = "https://x.com/";
    auto result = co_await inner.probe_remote(std::move(nested), depth + 1);
    if (!result) co_return std::nullopt;
    if (photos.size() >= 2) result->photos = photos;
    co_return std::move(*result);
}

}  // namespace jorv::media::probe_task
