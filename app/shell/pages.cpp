/*
 * Keeps the shell's pages in a table from request path to bytes, filled once from arrays in memory
 * or from a folder, and answers requests out of it. serve looks the path up through find and picks
 * the content type by its ending. The index page alone also gets a content security policy and,
 * when a Boot is given, an inline script that defines window.__JORV__; a nonce made for that
 * response ties the script to the policy.
 */
#include "app/shell/pages.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/util.hpp"

namespace jorv::app::shell {
namespace {

// An empty nonce leaves inline scripts barred. With media_sources "a b" the policy gets media-src
// 'self' a b, and connect-src gains the same two sources; without them media-src is left out and
// default-src governs media.
std::string policy(std::string_view nonce, std::string_view media_sources) {
    std::string script = "script-src 'self'";
    if (!nonce.empty()) {
        script += " 'nonce-";
        script += nonce;
        script += '\'';
    }
    std::string extra = media_sources.empty() ? std::string() : " " + std::string(media_sources);
    std::string media = media_sources.empty() ? std::string() : "media-src 'self'" + extra + "; ";
    return "default-src 'self'; " + script + "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
           media + "connect-src 'self'" + extra +
           "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

// Throws instead of returning an empty string, which policy would take as no nonce.
std::string fresh_nonce() {
    auto nonce = core::util::random_token(16);
    if (!nonce) throw std::runtime_error("no random bytes for a page nonce: " + nonce.error());
    return *nonce;
}

Response text_response(int status, std::string_view text) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::string(text);
    return r;
}

}  // namespace

std::string bootstrap_script(const Boot& boot) {
    nlohmann::json j{{"label", boot.label}, {"platform", "linux"}, {"transport", boot.transport}};
    if (boot.token) j["token"] = *boot.token;
    // Bytes that are not valid UTF-8 become the replacement character; by default dump would throw
    // on them.
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out = "window.__JORV__=Object.freeze(";
    // A closing script tag inside a label would otherwise end the inline script early. JSON has
    // '<' only within strings, where the escape reads back as the same character.
    for (char c : text) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    out += ");";
    return out;
}

std::string_view content_type_of(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".oga", "audio/ogg"},
        {".wasm", "application/wasm"},
    };
    // The match is case-sensitive, and serve sends nosniff, so a new kind of script or style needs
    // its own row to be accepted by the browser.
    for (auto [ext, type] : types)
        if (path.ends_with(ext)) return type;
    return "application/octet-stream";
}

Pages Pages::from_files(std::span<const EmbeddedFile> files) {
    Pages p;
    for (const auto& f : files)
        p.files_.emplace(std::string(f.path),
                         std::string_view(reinterpret_cast<const char*>(f.data), f.size));
    return p;
}

std::expected<Pages, std::string> Pages::from_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(dir.string() + " is not a folder");
    Pages p;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream data;
        data << in.rdbuf();
        auto rel = "/" + std::filesystem::relative(it->path(), dir, ec).generic_string();
        p.owned_[rel] = data.str();
    }
    if (ec) return std::unexpected(dir.string() + ": " + ec.message());
    // These views point into owned_, so its strings must stay unchanged as long as files_ lists
    // them.
    for (const auto& [path, data] : p.owned_) p.files_.emplace(path, std::string_view(data));
    return p;
}

std::optional<std::string_view> Pages::find(std::string_view path) const {
    if (path == "/") path = "/index.html";
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

Response Pages::serve(std::string_view path, const Boot* inline_boot, std::string_view media_sources) const {
    // Done here as well as in find because the content type and the index test below read path
    // too.
    if (path == "/") path = "/index.html";
    // Nothing outside the folder can be named: the table holds only its own files.
    auto data = find(path);
    if (!data) return text_response(404, "not found");
    Response r;
    r.content_type = std::string(content_type_of(path));
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (path != "/index.html") {
        r.body = std::string(*data);
        return r;
    }
    std::string nonce = inline_boot ? fresh_nonce() : std::string();
    r.headers.emplace_back("Content-Security-Policy", policy(nonce, media_sources));
    std::string html(*data);
    if (inline_boot) {
        std::string script =
            "<script nonce=\"" + nonce + "\">" + bootstrap_script(*inline_boot) + "</script>";
        // The script goes right after the opening tag, 6 characters long, so it runs before the
        // page's scripts further down.
        auto head = html.find("<head>");
        if (head == std::string::npos)
            html.insert(0, script);
        else
            html.insert(head + 6, script);
    }
    r.body = std::move(html);
    return r;
}

}  // namespace jorv::app::shell
