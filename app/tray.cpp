/*
 * Builds the menu bar and the tray menu as lists of entries from the settings and the language in
 * force, hands them to the platform and routes a chosen entry back by its id. install() sets both
 * menus and records their language; rebuild_menus() compares against that record, while refresh()
 * touches only check marks and tooltip. The id strings hold this together: the builders,
 * set_menu_check() and handle_menu_action() must spell them alike. Menu work after install() goes
 * through platform_.post(), and the remembered language and tooltip each have their own mutex.
 */
#include "app/tray.hpp"

#include <nlohmann/json.hpp>

#include "app/i18n.hpp"
#include "common/log.hpp"
#include "core/manager/inner.hpp"
#include "core/manager/queue_runner.hpp"

namespace jorv::app::tray {
namespace {

using shell::MenuEntry;
using Kind = shell::MenuEntry::Kind;

auto& tray_log() {
    return common::log::get("tray");
}

// The title comes in as source text and is translated here, which is why the tables below wrap
// entry titles in mark_text() but call tr() themselves only for submenu titles.
MenuEntry item(std::string id, std::string_view title, std::string accelerator = {}) {
    return MenuEntry{Kind::Item, std::move(id), i18n::tr(title), std::move(accelerator), false};
}

// `checked` is the state at build time. Later changes reach the mark through set_menu_check()
// under the same id.
MenuEntry check(std::string id, std::string_view title, bool checked) {
    return MenuEntry{Kind::Check, std::move(id), i18n::tr(title), {}, checked};
}

// A name such as "copy" takes the place of the id. handle_menu_action() has no branch for these
// names, so one that arrived there would be passed on to the page.
MenuEntry standard(std::string name, std::string_view title) {
    return MenuEntry{Kind::Standard, std::move(name), i18n::tr(title), {}, false};
}

MenuEntry separator() {
    return MenuEntry{Kind::Separator, {}, {}, {}, false};
}

}  // namespace

// "Quit Jorv" carries the id hide-to-tray, so it leads to ops_.hide_to_tray(); the id that reaches
// ops_.quit() is in tray_menu(). Changing a title is harmless to the dispatch, changing an id is
// not.
std::vector<shell::Submenu> app_menu(const core::Settings& s) {
    // Hide Jorv, Hide Others and Show All belong to the macOS application menu and have no counterpart here.
    return {
        {"Jorv",
         {item("about", i18n::mark_text("About Jorv")),
          item("check-updates", i18n::mark_text("Check for Updates…")), separator(),
          item("options", i18n::mark_text("Settings…"), "<Primary>comma"), separator(),
          item("hide-to-tray", i18n::mark_text("Quit Jorv"), "<Primary>q")}},
        {i18n::tr("Tasks"),
         {item("add-url", i18n::mark_text("Add URL…"), "<Primary>n"),
          item("add-batch", i18n::mark_text("Add Batch Download…"), "<Primary><Shift>n"),
          item("add-batch-clipboard", i18n::mark_text("Add Batch Download from Clipboard")),
          item("add-from-files", i18n::mark_text("Add Links from Files…")),
          check("clipboard-toggle", i18n::mark_text("Grab Links from Clipboard"), s.monitor_clipboard),
          separator(), item("grabber", i18n::mark_text("Site Grabber…"), "<Primary>g"), separator(),
          item("import", i18n::mark_text("Import…")), item("export", i18n::mark_text("Export…"))}},
        {i18n::tr("Edit"),
         {standard("undo", i18n::mark_text("Undo")), standard("redo", i18n::mark_text("Redo")), separator(),
          standard("cut", i18n::mark_text("Cut")), standard("copy", i18n::mark_text("Copy")),
          standard("paste", i18n::mark_text("Paste")), standard("select-all", i18n::mark_text("Select All")),
          separator(), item("find", i18n::mark_text("Find…"), "<Primary>f")}},
        {i18n::tr("Downloads"),
         {item("resume", i18n::mark_text("Resume")), item("stop", i18n::mark_text("Stop")),
          item("stop-all", i18n::mark_text("Stop All")), item("resume-all", i18n::mark_text("Resume All")),
          separator(), item("delete", i18n::mark_text("Delete…")),
          item("delete-completed", i18n::mark_text("Delete All Completed")), separator(),
          item("start-main-queue", i18n::mark_text("Start Main Queue")),
          item("stop-main-queue", i18n::mark_text("Stop Main Queue")),
          item("scheduler", i18n::mark_text("Scheduler…"), "<Primary><Shift>s"), separator(),
          item("speed-limiter-toggle", i18n::mark_text("Toggle Speed Limiter"))}},
        {i18n::tr("Window"),
         {standard("minimize", i18n::mark_text("Minimize")),
          standard("close-window", i18n::mark_text("Close")), separator(),
          item("show", i18n::mark_text("Jorv Main Window"), "<Primary>1")}},
        {i18n::tr("Help"),
         {item("options:browser", i18n::mark_text("Browser Integration…")),
          item("feedback", i18n::mark_text("Report a Bug or Suggest a Feature…")),
          item("about", i18n::mark_text("About Jorv"))}},
    };
}

// An id shared with the menu bar leads to the same action even where the titles differ: "options"
// reads "Settings…" there and "Options…" here.
std::vector<shell::MenuEntry> tray_menu(const core::Settings& s) {
    return {item("show", i18n::mark_text("Show Jorv")),
            item("add-url", i18n::mark_text("Add URL…")),
            item("add-batch", i18n::mark_text("Add Batch Download…")),
            separator(),
            item("start-main-queue", i18n::mark_text("Start Main Queue")),
            item("resume-all", i18n::mark_text("Resume All")),
            item("stop-all", i18n::mark_text("Stop All Downloads")),
            check("speed-limiter-toggle", i18n::mark_text("Speed Limiter"), s.speed_limit_enabled),
            check("clipboard-toggle", i18n::mark_text("Grab Links from Clipboard"), s.monitor_clipboard),
            separator(),
            item("scheduler", i18n::mark_text("Scheduler…")),
            item("options", i18n::mark_text("Options…")),
            item("check-updates", i18n::mark_text("Check for Updates…")),
            separator(),
            item("quit", i18n::mark_text("Exit Jorv"))};
}

// The order of the tests matters: a locked service hides the count even while downloads run, and a
// count of zero gives the bare name. With 3 active, English gives "Jorv — 3 active downloads".
std::string tooltip(bool service_locked, std::size_t active) {
    if (service_locked) return i18n::tr("Jorv — work in progress");
    if (active == 0) return "Jorv";
    auto n = std::to_string(active);
    // The tables word the count so that it reads for any number ("aktive Downloads: 1"); English has no
    // table, and its key's "(s)" is no word to show.
    if (i18n::current() == "en")
        return active == 1 ? "Jorv — 1 active download"
                           : i18n::fill("Jorv — {n} active downloads", {{"n", n}});
    // Translate first, fill second: the lookup key contains the literal {n}, so a text with the
    // number already in it would not match.
    return i18n::fill(i18n::tr("Jorv — {n} active download(s)"), {{"n", n}});
}

Tray::Tray(shell::Platform& platform, std::shared_ptr<core::Inner> inner, Ops ops)
    : platform_(platform), inner_(std::move(inner)), ops_(std::move(ops)) {}

std::expected<void, std::string> Tray::install() {
    auto settings = inner_->settings();
    // A failure here returns before the tray is tried and before the language is recorded.
    // menu_language_ then stays empty, and a later rebuild_menus() sees a difference and builds.
    if (auto r = platform_.set_app_menu(app_menu(settings)); !r) return r;
    // tray_present_ turns true only on success; refresh() reads it, possibly from another thread,
    // to leave out the tray's share of the work.
    if (auto r = platform_.set_tray_menu(tray_menu(settings), "Jorv"); !r)
        tray_log().warn("tray icon unavailable: {}", r.error());
    else
        tray_present_.store(true);
    std::lock_guard lock(language_mutex_);
    menu_language_ = i18n::current();
    return {};
}

// The state is gathered on the calling thread and only the platform calls are posted, with copies
// of the values. `this` is captured as a plain pointer, so the Tray must still exist when the
// posted work runs.
void Tray::refresh() {
    auto active = inner_->active_count();
    auto settings = inner_->settings();
    bool tray = tray_present_.load();
    std::optional<std::string> tip;
    if (tray) {
        auto text = tooltip(inner_->service_locked(), active);
        // Comparing and storing under one lock keeps two threads with the same text from both
        // sending it. `tip` stays empty when nothing changed: a second refresh at 2 active
        // downloads sends no tooltip, a step from 2 to 3 does.
        std::lock_guard lock(tooltip_mutex_);
        if (last_tooltip_ != text) tip = last_tooltip_ = std::move(text);
    }
    platform_.post([this, tray, tip = std::move(tip), clipboard = settings.monitor_clipboard,
                    limiter = settings.speed_limit_enabled] {
        platform_.set_menu_check("clipboard-toggle", clipboard);
        // The limiter has a check mark in the tray menu only; in the menu bar the same id is a
        // plain item, so without a tray there is no mark to set.
        if (!tray) return;
        platform_.set_menu_check("speed-limiter-toggle", limiter);
        if (tip) platform_.set_tray_tooltip(*tip);
    });
}

void Tray::rebuild_menus() {
    std::string language = i18n::current();
    {
        // The new language is recorded before the posted build runs, so a second call for that
        // language returns here instead of queuing the build again. The lock ends with this block
        // and is not held while posting.
        std::lock_guard lock(language_mutex_);
        if (menu_language_ == language) return;
        menu_language_ = language;
    }
    platform_.post([this] {
        // Read when the posted work runs, not when it was queued, so the new menus start with the
        // marks of that moment.
        auto settings = inner_->settings();
        if (auto r = platform_.set_app_menu(app_menu(settings)); !r)
            tray_log().warn("menu bar: {}", r.error());
        if (!platform_.has_tray()) return;
        if (auto r = platform_.set_tray_menu(tray_menu(settings), "Jorv"); !r) {
            tray_log().warn("tray menu: {}", r.error());
            return;
        }
        // The tooltip's wording depends on the language too, so it is worked out again once the
        // tray menu is in place.
        refresh();
    });
}

void Tray::handle_menu_action(std::string_view id) {
    // The negation happens inside the callback, on the settings being updated, so it depends
    // neither on a copy read earlier nor on the mark the menu shows.
    auto flip = [&](bool core::Settings::*field) {
        inner_->update_settings([field](core::Settings& s) { s.*field = !(s.*field); });
    };
    if (id == "show") return ops_.show_main();
    if (id == "quit") return ops_.quit();
    if (id == "hide-to-tray") return ops_.hide_to_tray();
    if (id == "stop-all") return inner_->stop_all();
    // The cast drops the call's result so that the expression can be returned from a void
    // function.
    if (id == "resume-all") return (void)inner_->resume_all();
    if (id == "start-main-queue") return (void)inner_->start_queue("main");
    if (id == "stop-main-queue") return inner_->queues().stop("main");
    if (id == "delete-completed") return (void)inner_->delete_completed();
    if (id == "speed-limiter-toggle") return flip(&core::Settings::speed_limit_enabled);
    if (id == "clipboard-toggle") return flip(&core::Settings::monitor_clipboard);
    // Ids without a branch above belong to the page. The window is shown first, then the id is
    // sent as JSON: "find" becomes {"action":"find"}. A new page action therefore needs only a
    // menu entry here, not a branch.
    ops_.show_main();
    ops_.to_main_page(nlohmann::json{{"action", std::string(id)}}.dump());
}

}  // namespace jorv::app::tray
