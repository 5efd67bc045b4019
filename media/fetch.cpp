#include "media/fetch.hpp"

#include "common/fmt.hpp"
#include "common/utf8.hpp"
#include "core/rt.hpp"

namespace jorv::media::util {

Task<std::expected<FetchedText, MediaError>> fetch_text(core::http::Client client, common::url::Url address,
                                                        core::http::HeaderMap headers) {
    const auto& href = address.href();
    core::http::Request request;
    request.url = href;
    request.headers = std::move(headers);
    auto answer = co_await client.execute(std::move(request));
    if (!answer) {
        const auto& e = answer.error();
        co_return std::unexpected(
            MediaError::http(fmt::format("{}: {}", href, e.text())).with_kind(e.failure, e.values));
    }
    auto status = answer->status();
    if (status < 200 || status > 299)
        co_return std::unexpected(
            MediaError::http(fmt::format("{}: HTTP {}", href, status))
                .with_kind(core::http_status_kind(status), {{"code", std::to_string(status)}}));
    std::string bytes;
    for (;;) {
        auto piece = co_await answer->next();
        if (!piece)
            co_return std::unexpected(MediaError::http(fmt::format("{}: {}", href, piece.error().text())));
        if (!*piece) break;
        bytes.append(reinterpret_cast<const char*>((*piece)->data()), (*piece)->size());
        // Checked as it arrives, so an endless body stops here.
        if (bytes.size() > kMaxTextBytes)
            co_return std::unexpected(
                MediaError::parse(fmt::format("{}: manifest is larger than 32 MB", href)));
    }
    FetchedText out;
    // Up to 32 MiB to look through: on the blocking pool, like the reading of it.
    auto repair = [raw = std::move(bytes)] { return common::utf8::lossy(raw); };
    out.body = co_await core::rt::blocking(std::move(repair));
    out.final_url = answer->url();
    if (auto type = answer->header("Content-Type"); type && core::http::visible_ascii(*type))
        out.content_type = *type;
    co_return out;
}

}  // namespace jorv::media::util
