/*
 * Picks the yt-dlp program for a page, turns the request and the settings into its options, and
 * runs it once to describe the page. describe_page leads through the rest: ytdlp_path yields the
 * tool, site_options gathers referer, cookies and proxy, and site::prepare rewrites the finished
 * argument list so that secrets leave it. The tool's JSON then goes through site::describe. The
 * order matters, because prepare has to see the full list and its result has to outlive the run.
 */
#include "media/site_task.hpp"

#include <sys/stat.h>

#include "common/fmt.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "core/adds/programs.hpp"
#include "core/manager/inner.hpp"
#include "media/engine.hpp"
#include "media/media_task.hpp"
#include "media/site_tool.hpp"
#include "media/tools.hpp"

namespace jorv::media::site_task {

namespace fs = std::filesystem;
using core::FetchOutcome;

namespace {

spdlog::logger& log() {
    return common::log::get("media");
}

bool regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Every byte but ASCII letters and digits.
std::string userinfo_encoded(std::string_view text) {
    // An '@', ':' or '/' in a password would otherwise end the login part early: "p@ss" becomes
    // "p%40ss". The loop variable is unsigned because isalnum is undefined for negative values,
    // and so that a byte such as 0xC3 prints as "%C3".
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c))
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Takes the first of socks, https and http whose host is not blank. A login is added only when a
// user is set, with an empty password if no secret is stored. The '@' it brings in is what makes
// site::prepare move the proxy into the config file.
std::optional<std::string> proxy_address(const core::Inner& inner, const core::ProxySettings& proxy) {
    if (proxy.mode != "manual") return std::nullopt;
    auto address = [&](std::string_view scheme, std::string_view host, std::uint16_t port,
                       const std::string& user, const char* key) {
        std::string info;
        if (!user.empty())
            info = userinfo_encoded(user) + ":" + userinfo_encoded(inner.secret(key).value_or("")) + "@";
        return fmt::format("{}://{}{}:{}", scheme, info, host, port);
    };
    auto host_of = [](const std::string& h) { return common::text::trim_white_space(h); };
    if (proxy.socks && !host_of(proxy.socks->host).empty()) {
        const auto& s = *proxy.socks;
        // Version 4 wins over remote_dns; otherwise "socks5h" has the proxy resolve host names,
        // while "socks5" resolves them here.
        auto scheme = s.version == 4 ? "socks4" : s.remote_dns ? "socks5h" : "socks5";
        return address(scheme, host_of(s.host), s.port, s.user, "proxy:socks");
    }
    if (proxy.https && !host_of(proxy.https->host).empty())
        return address("http", host_of(proxy.https->host), proxy.https->port, proxy.https->user,
                       "proxy:https");
    if (proxy.http && !host_of(proxy.http->host).empty())
        return address("http", host_of(proxy.http->host), proxy.http->port, proxy.http->user, "proxy:http");
    return std::nullopt;
}

// Copies the bundled program to a ".seed" name beside the target, sets its mode there and only
// then renames it, so that "yt-dlp" does not appear half written or not executable. Each step runs
// only while ec is clear, so the warning reports the first failure.
void seed_managed(const fs::path& managed) {
    auto source = core::adds::bundled_ytdlp();
    if (!source) return;
    auto temporary = managed;
    temporary.replace_extension("seed");
    std::error_code ec;
    fs::create_directories(managed.parent_path(), ec);
    if (!ec) fs::copy_file(*source, temporary, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(temporary, fs::perms(0755), ec);
    if (!ec) fs::rename(temporary, managed, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        log().warn("yt-dlp: cannot copy the bundled {} to {}: {}; using it where it is", source->string(),
                   managed.string(), ec.message());
        return;
    }
    log().info("yt-dlp: copied the bundled {} to {} (kept up to date from there)", source->string(),
               managed.string());
}

}  // namespace

bool is_youtube(std::string_view address) {
    auto url = common::url::parse(address);
    if (!url || !url->has_host()) return false;
    auto host = common::text::ascii_lower(url->hostname());
    if (host == "youtu.be" || host == "youtube.com" || host == "youtube-nocookie.com") return true;
    // The leading dot keeps the match to real subdomains: "m.youtube.com" passes, "notyoutube.com"
    // does not.
    return host.ends_with(".youtube.com") || host.ends_with(".youtube-nocookie.com");
}

fs::path managed_folder(const core::Inner& inner) {
    return inner.data_dir() / "bin";
}

std::optional<fs::path> ytdlp_path(const core::Inner& inner, const core::Settings& settings) {
    auto folder = managed_folder(inner);
    // A setting of blanks counts as unset. A real one returns before the seeding, so nothing is
    // copied for it.
    if (auto configured = common::text::trim_white_space(settings.ytdlp_path); !configured.empty())
        return site::find(fs::path(std::string(configured)), folder);
    auto managed = folder / "yt-dlp";
    if (!regular(managed)) seed_managed(managed);
    return site::find(std::nullopt, folder);
}

site::SiteOptions site_options(const core::Inner& inner, const core::RequestContext& request,
                               const std::string& url, const core::Settings& settings) {
    site::SiteOptions o;
    if (request.referer && !request.referer->empty()) o.headers.emplace_back("Referer", *request.referer);
    // Cookies are withheld from YouTube pages. Elsewhere header and address go together, since
    // site::prepare drops a cookie that has no page address to be bound to.
    if (request.cookies && !request.cookies->empty() && !is_youtube(url)) {
        o.headers.emplace_back("Cookie", *request.cookies);
        o.cookies_for = url;
    }
    o.proxy = proxy_address(inner, settings.proxy).value_or("");
    return o;
}

std::string explain(const MediaError& error) {
    if (error.kind() == MediaError::Kind::Encrypted)
        return "this video is DRM-protected; Jorv does not download protected videos";
    return error.display();
}

Task<std::expected<core::MediaInfo, core::adds::SiteFailure>> describe_page(core::Inner& inner,
                                                                            std::string address,
                                                                            core::ProbeRequest request,
                                                                            core::Settings settings) {
    using Failure = core::adds::SiteFailure;
    auto tool = ytdlp_path(inner, settings);
    if (!tool) co_return std::unexpected(Failure{});
    tools::ytdlp_maybe_update(inner.shared_from_this(), settings);
    auto ffmpeg = inner.ffmpeg_path(settings);
    auto command = site::base_command(*tool, site_options(inner, request, address, settings));
    // The "--" keeps an address that begins with '-' from being read as an option.
    command.args.insert(command.args.end(), {"-J", "--no-progress", "--", address});
    command.collect_cap = site::kMaxDescription;
    // Has to stay in scope until the run ends: its destructor deletes the config file and the
    // links that the tool reads.
    auto secrets = site::prepare(command, inner.data_dir());
    if (!secrets) co_return std::unexpected(Failure{secrets.error().display()});
    auto ran = co_await site::output_with_timeout(std::move(command),
                                                  core::adds::ProbeLimits::scaled(std::chrono::seconds(60)));
    // Two layers: an error outside means the tool could not be started, an empty optional inside
    // means the time ran out.
    if (!ran) co_return std::unexpected(Failure{ran.error().display()});
    if (!*ran) co_return std::unexpected(Failure{"yt-dlp did not answer within 60 seconds"});
    const auto& exit = **ran;
    if (!exit.success())
        co_return std::unexpected(Failure{site::error_from(common::utf8::lossy(exit.err)).display()});
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(exit.out);
    } catch (const nlohmann::json::exception& e) {
        co_return std::unexpected(Failure{std::string("yt-dlp output: ") + e.what()});
    }
    auto info = site::describe(answer, ffmpeg.has_value());
    if (!info) co_return std::unexpected(Failure{info.error().display()});
    co_return std::move(*info);
}

}  // namespace jorv::media::site_task
