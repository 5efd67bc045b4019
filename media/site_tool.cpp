#include "media/site_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "common/fmt.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "media/engine.hpp"
#include "media/site.hpp"

namespace jorv::media::site {

namespace fs = std::filesystem;

SecretConfig& SecretConfig::operator=(SecretConfig&& o) noexcept {
    if (this != &o) {
        SecretConfig old(std::move(*this));
        path_ = std::exchange(o.path_, {});
        links_ = std::exchange(o.links_, {});
    }
    return *this;
}

SecretConfig::~SecretConfig() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
    if (!links_.empty()) fs::remove_all(links_, ec);
}

fs::path secret_folder(const fs::path& data_dir) {
    return data_dir / "tool-config";
}

void clear_secret_folder(const fs::path& data_dir) {
    std::error_code ec;
    fs::remove_all(secret_folder(data_dir), ec);
}

namespace {

// The config file's syntax is a POSIX shell word list: single quotes keep everything but a quote.
std::string shell_quoted(std::string_view arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out += "'";
    return out;
}

// The Referer's query can carry a page's tokens as well.
bool secret_header(std::string_view arg) {
    auto colon = arg.find(':');
    auto name = common::text::ascii_lower(arg.substr(0, colon));
    return name == "cookie" || name == "authorization" || name == "referer";
}

// An address with a login in it ("https://user:pw@host/"). Read as the text it is, whether or not it
// would parse: the tool reads the text.
bool has_login(std::string_view address) {
    auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) return false;
    auto authority = address.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    return authority.find('@') != std::string_view::npos;
}

// A word that the tool takes as an address, never as an option, wherever it stands.
bool starts_as_address(std::string_view address) {
    return !address.empty() && std::isalpha(static_cast<unsigned char>(address.front()));
}

// The tool expands "$VAR", "${VAR}" and a leading "~" in the paths it is given.
bool expandable(std::string_view path) {
    return path.find('$') != std::string_view::npos || path.starts_with('~');
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// A new 0700 folder for one run's links.
std::expected<fs::path, std::error_code> make_links_folder(const fs::path& folder) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = folder / fmt::format("links-{}-{}", ::getpid(), counter.fetch_add(1));
        if (::mkdir(path.c_str(), 0700) == 0) return path;
        if (errno != EEXIST) return std::unexpected(last_error());
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// ffmpeg as "{links}/ffmpeg", with the ffprobe the tool looks for beside it: the one named like the
// ffmpeg ("ffmpeg-6" → "ffprobe-6"), else plain "ffprobe".
std::expected<fs::path, std::error_code> link_ffmpeg(const fs::path& links, const fs::path& ffmpeg) {
    std::error_code ec;
    auto target = fs::absolute(ffmpeg, ec);
    if (ec) return std::unexpected(ec);
    auto linked = links / "ffmpeg";
    fs::create_symlink(target, linked, ec);
    if (ec) return std::unexpected(ec);
    auto name = target.filename().string();
    std::vector<fs::path> probes;
    if (auto at = name.find("ffmpeg"); at != std::string::npos)
        probes.push_back(target.parent_path() / name.replace(at, 6, "ffprobe"));
    probes.push_back(target.parent_path() / "ffprobe");
    for (const auto& probe : probes) {
        if (!fs::exists(probe, ec)) continue;
        fs::create_symlink(probe, links / "ffprobe", ec);
        if (ec) return std::unexpected(ec);
        break;
    }
    return linked;
}

std::expected<fs::path, std::error_code> write_exclusive(const fs::path& folder, const std::string& text) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec);
    if (::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = folder / fmt::format("run-{}-{}.conf", ::getpid(), counter.fetch_add(1));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        std::string_view rest = text;
        while (!rest.empty()) {
            auto n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                auto err = std::error_code(errno, std::generic_category());
                ::close(fd);
                fs::remove(path, ec);
                return std::unexpected(err);
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
        return path;
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// The cookie text ("a=1; b=2") as a cookie file that the tool gives to the address's host alone (no other
// host, no subdomain, "FALSE") and, when the page is https, over https alone. A cookie knows no port:
// that much of the origin the tool cannot keep. None when the address has no http(s) host or no pair
// fits the file (a tab or a line break in it).
std::optional<std::string> cookie_file_text(std::string_view address, std::string_view cookies) {
    auto url = common::url::parse(address);
    if (!url || !url->has_host() || url->hostname().empty()) return std::nullopt;
    auto scheme = url->scheme();
    if (scheme != "http" && scheme != "https") return std::nullopt;
    auto host = common::text::ascii_lower(url->hostname());
    const char* secure = scheme == "https" ? "TRUE" : "FALSE";
    std::string out = "# Netscape HTTP Cookie File\n";
    bool any = false;
    while (!cookies.empty()) {
        auto end = cookies.find(';');
        auto pair = common::text::trim_white_space(cookies.substr(0, end));
        cookies.remove_prefix(end == std::string_view::npos ? cookies.size() : end + 1);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos || eq == 0 || pair.find_first_of("\t\r\n") != std::string_view::npos)
            continue;
        out += fmt::format("{}\tFALSE\t/\t{}\t0\t{}\t{}\n", host, secure,
                           common::text::trim_white_space(pair.substr(0, eq)), pair.substr(eq + 1));
        any = true;
    }
    if (!any) return std::nullopt;
    return out;
}

bool is_cookie(std::string_view arg) {
    return common::text::ascii_lower(arg.substr(0, arg.find(':'))) == "cookie";
}

// One run's words as they are sorted: those kept on the command line, the config file's text, and the
// folder of its links and its cookie file, removed again when the run cannot be readied.
struct Preparing {
    const fs::path& data_dir;
    std::vector<std::string> kept = {"--ignore-config"};
    std::string secrets;
    fs::path folder;
    std::optional<std::string> cookies_for, cookies;

    explicit Preparing(const fs::path& data) : data_dir(data) {}
    Preparing(const Preparing&) = delete;
    ~Preparing() {
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }

    std::expected<fs::path, MediaError> run_folder() {
        if (!folder.empty()) return folder;
        std::error_code ec;
        fs::create_directories(secret_folder(data_dir), ec);
        if (ec) return std::unexpected(MediaError::io(ec));
        auto made = make_links_folder(secret_folder(data_dir));
        if (!made) return std::unexpected(MediaError::io(made.error()));
        return folder = *made;
    }

    std::expected<fs::path, MediaError> link(const std::string& ffmpeg) {
        auto at = run_folder();
        if (!at) return at;
        if (fs::exists(*at / "ffmpeg")) return *at / "ffmpeg";
        auto linked = link_ffmpeg(*at, ffmpeg);
        if (!linked) return std::unexpected(MediaError::io(linked.error()));
        return *linked;
    }

    // A cookie goes to the tool only as a cookie file for the page it was given for; without one, not at
    // all: a header would go to every address the tool fetches.
    std::expected<void, MediaError> cookie_jar() {
        if (!cookies || !cookies_for) return {};
        auto text = cookie_file_text(*cookies_for, *cookies);
        if (!text) return {};
        auto at = run_folder();
        if (!at) return std::unexpected(at.error());
        auto path = write_exclusive(*at, *text);
        if (!path) return std::unexpected(MediaError::io(path.error()));
        kept.insert(kept.begin() + 1, {"--cookies", path->native()});
        return {};
    }

    std::expected<SecretConfig, MediaError> finish(std::vector<std::string>& args) {
        args = std::move(kept);
        auto links = std::exchange(folder, {});
        if (secrets.empty()) return SecretConfig({}, links);
        auto path = write_exclusive(secret_folder(data_dir), secrets);
        if (!path) {
            std::error_code ec;
            if (!links.empty()) fs::remove_all(links, ec);
            return std::unexpected(MediaError::io(path.error()));
        }
        args.insert(args.begin() + 1, {"--config-locations", path->native()});
        return SecretConfig(*path, links);
    }
};

}  // namespace

std::expected<SecretConfig, MediaError> prepare(core::proc::Command& command, const fs::path& data_dir) {
    // What runs of an earlier process left (a crash skips their cleanup) goes before the first run.
    static std::once_flag once;
    std::call_once(once, [&] { clear_secret_folder(data_dir); });
    Preparing run{data_dir};
    auto& a = command.args;
    std::size_t i = 0;
    // The options before "--" only: the address after it is the tool's to read.
    for (; i < a.size() && a[i] != "--"; ++i) {
        bool pair = i + 1 < a.size();
        if (pair && a[i] == kCookiesFor) {
            run.cookies_for = std::move(a[++i]);
        } else if (pair && a[i] == "--add-header" && is_cookie(a[i + 1])) {
            ++i;
            run.cookies = std::string(common::text::trim_white_space(a[i].substr(a[i].find(':') + 1)));
        } else if (pair && ((a[i] == "--add-header" && secret_header(a[i + 1])) ||
                            (a[i] == "--proxy" && a[i + 1].find('@') != std::string::npos))) {
            run.secrets += a[i] + " " + shell_quoted(a[i + 1]) + "\n";
            ++i;
        } else if (pair && a[i] == "--ffmpeg-location" && expandable(a[i + 1])) {
            auto linked = run.link(a[i + 1]);
            if (!linked) return std::unexpected(linked.error());
            run.kept.push_back(std::move(a[i++]));
            run.kept.push_back(linked->native());
        } else {
            run.kept.push_back(std::move(a[i]));
        }
    }
    // The address with a login goes whole: the tool then sends the login only where that address leads,
    // as it does for one on its command line. In the file it is no option, so it needs no "--".
    if (i + 2 == a.size() && has_login(a[i + 1]) && starts_as_address(a[i + 1])) {
        run.secrets += shell_quoted(a[i + 1]) + "\n";
        i = a.size();
    }
    if (auto jar = run.cookie_jar(); !jar) return std::unexpected(jar.error());
    for (; i < a.size(); ++i) run.kept.push_back(std::move(a[i]));
    return run.finish(a);
}

Task<std::expected<std::optional<core::proc::Exit>, MediaError>> output_with_timeout(
    core::proc::Command command, std::chrono::nanoseconds limit) {
    command.out = core::proc::Output::Collect;
    command.err = core::proc::Output::Collect;
    command.own_group = true;
    auto child = core::proc::Child::spawn(co_await asio::this_coro::executor, std::move(command));
    if (!child) co_return std::unexpected(MediaError::other("could not start yt-dlp: " + child.error()));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto ended = co_await common::race(child->wait(), timer.async_wait(asio::use_awaitable));
    if (ended.index() == 0) co_return std::optional(std::get<0>(std::move(ended)));
    co_await stop_group(*child);
    co_return std::optional<core::proc::Exit>{};
}

Task<core::proc::Exit> stop_group(core::proc::Child& child) {
    co_return co_await child.stop(std::chrono::seconds(3));
}

Task<std::optional<std::string>> tool_version(fs::path tool, fs::path data_dir) {
    auto command = base_command(tool, {});
    command.args.emplace_back("--version");
    auto secrets = prepare(command, data_dir);
    if (!secrets) co_return std::nullopt;
    auto ran = co_await output_with_timeout(std::move(command), engine::scaled(std::chrono::seconds(15)));
    if (!ran || !*ran || !(*ran)->success()) co_return std::nullopt;
    auto text = std::string(common::text::trim_white_space(common::utf8::lossy((*ran)->out)));
    if (text.empty()) co_return std::nullopt;
    co_return text;
}

}  // namespace jorv::media::site
