// The window commands: the calling page's own window and the desktop (titles, sizes, dialogs, the opener,
// the clipboard), on the main thread where the platform lives.
#include <map>

#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/shell/platform.hpp"
#include "app/windows.hpp"
#include "common/url.hpp"
#include "core/manager/inner.hpp"

namespace jorv::app::commands {
namespace {

using nlohmann::json;

// The replace handler puts U+FFFD where a text is not valid UTF-8. With the default handler dump
// would throw, for example on a chosen path whose file name has stray bytes. The indent of -1
// keeps the answer on one line.
std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Keeps "no" apart from "no window": an empty value becomes a failure, while true and false become
// the JSON words.
Answer flag(std::optional<bool> v) {
    if (!v) return std::unexpected(core::Failure::words("no such window"));
    return std::string(*v ? "true" : "false");
}

// Reads the page's filters leniently, except that an entry which is not an object fails the whole
// request. Filters that are not an array are ignored, a missing name stays empty, and extensions
// that are not strings are dropped: [{"name":"Video","extensions":["mp4",7]}] gives one filter,
// Video with mp4, while ["mp4"] gives the error.
std::expected<shell::DialogRequest, std::string> dialog_request(shell::DialogRequest::Kind kind,
                                                                std::optional<Text> title,
                                                                std::optional<Text> default_path,
                                                                const std::optional<JsonValue>& filters) {
    shell::DialogRequest r;
    r.kind = kind;
    // A missing title becomes an empty text, but a missing default path stays unset, so the
    // platform can tell it from an empty one.
    r.title = title.value_or("");
    r.default_path = std::move(default_path);
    if (filters && filters->is_array()) {
        for (const auto& item : *filters) {
            if (!item.is_object()) return std::unexpected("a filter is {name, extensions}");
            shell::DialogFilter filter;
            if (auto n = item.find("name"); n != item.end() && n->is_string())
                filter.name = n->get<std::string>();
            if (auto e = item.find("extensions"); e != item.end() && e->is_array())
                for (const auto& x : *e)
                    if (x.is_string()) filter.extensions.push_back(x.get<std::string>());
            r.filters.push_back(std::move(filter));
        }
    }
    return r;
}

// Asks the platform for a dialog; one path, a list of paths (many), or null when the user cancelled.
void ask(shell::Platform& platform, const Ctx& ctx, Resolver answer,
         std::expected<shell::DialogRequest, std::string> request, bool many) {
    // A bad request is answered here, so the dialog commands can pass on what dialog_request
    // returned without looking at it.
    if (!request) return answer(std::unexpected(core::Failure::words(request.error())));
    // Held by a shared pointer so that copies of the callback share one resolver, and so that a
    // lambda which is not mutable can still call it.
    auto shared = std::make_shared<Resolver>(std::move(answer));
    platform.dialog(ctx.window, std::move(*request), [shared, many](shell::DialogAnswer chosen) {
        // An empty list counts as a cancel too, which keeps front() from being called on nothing.
        // For /a and /b the answer is both paths as an array when many is set, otherwise just
        // "/a".
        if (!chosen || chosen->empty()) return (*shared)(null_answer());
        (*shared)(many ? dump(json(*chosen)) : dump(json(chosen->front())));
    });
}

}  // namespace

// The handlers keep a plain pointer to the platform, which must therefore outlive the dispatcher.
// The window commands act on ctx.window, the caller's own label; none takes a label from the
// page's arguments.
void bind_window_bodies(Dispatcher& d, shell::Platform& platform, std::shared_ptr<ShellOps> shell) {
    using Kind = shell::DialogRequest::Kind;
    auto* p = &platform;
    // Like the other setters below, this answers null whether or not the window exists; only the
    // queries report "no such window".
    d.bind<cmd::set_title>([p](Ctx& ctx, Resolver answer, Text title) {
        p->set_title(ctx.window, title);
        answer(null_answer());
    });
    d.bind<cmd::inner_size>([p](Ctx& ctx, Resolver answer) {
        auto size = p->inner_size(ctx.window);
        if (!size) return answer(std::unexpected(core::Failure::words("no such window")));
        answer(dump(json{{"width", size->width}, {"height", size->height}}));
    });
    d.bind<cmd::scale_factor>([p](Ctx& ctx, Resolver answer) {
        auto scale = p->scale_factor(ctx.window);
        if (!scale) return answer(std::unexpected(core::Failure::words("no such window")));
        answer(dump(json(*scale)));
    });
    // Both sides must be above zero: 800 by 0 is refused before the platform is asked.
    d.bind<cmd::set_size>([p](Ctx& ctx, Resolver answer, double width, double height) {
        if (width <= 0 || height <= 0)
            return answer(std::unexpected(core::Failure::words("set_size needs a width and a height")));
        p->set_inner_size(ctx.window, {width, height});
        answer(null_answer());
    });
    d.bind<cmd::is_maximized>([p](Ctx& ctx, Resolver answer) { answer(flag(p->is_maximized(ctx.window))); });
    d.bind<cmd::is_minimized>([p](Ctx& ctx, Resolver answer) { answer(flag(p->is_minimized(ctx.window))); });
    d.bind<cmd::is_fullscreen>(
        [p](Ctx& ctx, Resolver answer) { answer(flag(p->is_fullscreen(ctx.window))); });
    d.bind<cmd::minimize>([p](Ctx& ctx, Resolver answer) {
        p->minimize(ctx.window);
        answer(null_answer());
    });
    d.bind<cmd::toggle_maximize>([p](Ctx& ctx, Resolver answer) {
        p->toggle_maximize(ctx.window);
        answer(null_answer());
    });
    d.bind<cmd::set_keep_above>([p](Ctx& ctx, Resolver answer, bool on) {
        p->set_keep_above(ctx.window, on);
        answer(null_answer());
    });
    d.bind<cmd::center>([p](Ctx& ctx, Resolver answer) {
        p->center(ctx.window);
        answer(null_answer());
    });
    d.bind<cmd::start_drag>([p](Ctx& ctx, Resolver answer) {
        p->start_drag(ctx.window);
        answer(null_answer());
    });
    // As the window's own close button: a File Info or Links window drops its offer or list.
    d.bind<cmd::close>([shell](Ctx& ctx, Resolver answer) {
        // Goes through the shell because closing may be refused there. Desktop posts the work to
        // the main loop, so null means that the close was asked for, not that it has happened.
        shell->close_window(ctx.window);
        answer(null_answer());
    });
    d.bind<cmd::set_appearance>([p](Ctx& ctx, Resolver answer, std::optional<Text> appearance) {
        // Three states: "dark" and "light" set it, and a missing or other value leaves it empty,
        // which means that the page made no choice.
        std::optional<bool> dark;
        if (appearance == "dark") dark = true;
        if (appearance == "light") dark = false;
        // Without an engine there are no settings to read, so the theme counts as "system".
        auto theme = ctx.env.inner ? ctx.env.inner->settings().theme : std::string("system");
        // The darkness handed in is the page's choice if it made one, else what the platform
        // reports for the window, else light.
        auto [is_dark, colour] =
            theme_background(theme, dark.value_or(p->is_dark(ctx.window).value_or(false)));
        // A choice by the page is passed on unchanged, even where theme_background came to another
        // result; without one, its is_dark is used.
        p->set_background(ctx.window, colour, dark ? dark : std::optional<bool>(is_dark));
        answer(null_answer());
    });
    d.bind<cmd::dialog_folder>(
        [p](Ctx& ctx, Resolver answer, std::optional<Text> title, std::optional<Text> default_path) {
            ask(*p, ctx, std::move(answer), dialog_request(Kind::Folder, title, default_path, std::nullopt),
                false);
        });
    // Makes the handlers of the three file dialogs, which differ only in kind and in whether a
    // list is answered. The values are captured by copy because the handlers live on after this
    // function returns.
    auto file_dialog = [p](Kind kind, bool many) {
        return [p, kind, many](Ctx& ctx, Resolver answer, std::optional<Text> title,
                               std::optional<Text> default_path, std::optional<JsonValue> filters) {
            ask(*p, ctx, std::move(answer), dialog_request(kind, title, default_path, filters), many);
        };
    };
    d.bind<cmd::dialog_file>(file_dialog(Kind::File, false));
    d.bind<cmd::dialog_files>(file_dialog(Kind::Files, true));
    d.bind<cmd::dialog_save>(file_dialog(Kind::Save, false));
    d.bind<cmd::open_url>([p](Ctx&, Resolver answer, Text url) {
        auto parsed = common::url::parse(url);
        if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
            return answer(std::unexpected(core::Failure::words("only http and https addresses are opened")));
        p->open_url(url);
        answer(null_answer());
    });
    d.bind<cmd::clipboard_write>([p](Ctx&, Resolver answer, Text text) {
        p->write_clipboard(text);
        answer(null_answer());
    });
    // The page's own word on whether it is seen, kept per window.
    auto visible = std::make_shared<std::map<std::string, bool, std::less<>>>();
    d.bind<cmd::visibility>([visible](Ctx& ctx, Resolver answer, bool seen) {
        (*visible)[ctx.window] = seen;
        answer(null_answer());
    });
}

}  // namespace jorv::app::commands
