/*
 * Turns a list of argument strings into one LaunchArgs record in a single pass from left to right.
 * parse_args compares each string with the switches first, then tries it as a deep link, then as a
 * plain web or FTP address. Deep links are unpacked by deep_link_target, and their address joins
 * the same list as the others.
 */
#include "app/launch_args.hpp"

#include "common/url.hpp"

namespace jorv::app {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool is_deep_link(std::string_view text) {
    return starts_with_nocase(text, "jorv://");
}

LaunchArgs parse_args(const std::vector<std::string>& args) {
    LaunchArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool has_next = i + 1 < args.size();
        // Advances the loop's own index, so the value is not read again as a switch. A switch in
        // last place clears its field: "--dir /a --dir" leaves no folder.
        auto take_value = [&](std::optional<std::string>& field) {
            if (has_next)
                field = args[++i];
            else
                field.reset();
        };
        if (a == "/d" || a == "-d" || a == "--add") {
            if (has_next) out.urls.push_back(args[++i]);
        } else if (a == "/p" || a == "--dir") {
            take_value(out.dir);
        } else if (a == "/f" || a == "--name") {
            take_value(out.name);
        } else if (a == "--referer") {
            take_value(out.referer);
        } else if (a == "/n" || a == "--silent") {
            out.silent = true;
        } else if (a == "/a" || a == "--queue") {
            out.queue = true;
        } else if (a == "/s" || a == "--start-queue") {
            out.start_queue = true;
        } else if (a == "--minimized" || a == "--background" || a == "/onboot") {
            out.hidden = true;
        } else if (is_deep_link(a)) {
            if (auto target = deep_link_target(a)) {
                out.urls.push_back(std::move(target->url));
                if (target->referer) out.referer = std::move(target->referer);
            }
        } else if (starts_with_nocase(a, "http://") || starts_with_nocase(a, "https://") ||
                   starts_with_nocase(a, "ftp://")) {
            out.urls.push_back(a);
        }
    }
    return out;
}

std::optional<DeepLinkTarget> deep_link_target(std::string_view text) {
    auto parsed = common::url::parse(text);
    if (!parsed) return std::nullopt;
    auto query = parsed->query();
    if (!query) return std::nullopt;
    // Created by a "url" pair alone, so a link with only a referer yields nothing. The referer
    // waits in its own variable because it may come before the address.
    std::optional<DeepLinkTarget> out;
    std::optional<std::string> referer;
    for (auto& [key, value] : common::url::form_parse(*query)) {
        if (key == "url") {
            if (!out) out.emplace();
            out->url = value;
        } else if (key == "referer" || key == "referrer") {
            referer = value;
        }
    }
    if (out) out->referer = std::move(referer);
    return out;
}

}  // namespace jorv::app
