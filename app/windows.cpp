/*
 * Opens, places, shows, hides and destroys the program's windows through the shell platform, and
 * holds events for the main page until it can take them. Calls from other threads are posted to
 * the main thread, or ask it and wait, so the maps of windows need no lock. A new window waits in
 * pending_reveals_ until its page reports ready or a timer runs out; closing hides it first and
 * destroys it later. The main window is hidden instead of closed, its frame goes through the load
 * and save hooks, and while hidden it may be destroyed and later built anew.
 */
#include "app/windows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/i18n.hpp"
#include "app/shell/main_thread.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace jorv::app {
namespace {

// Read with every value optional, so that a frame missing one is told apart from a frame at 0.
struct FrameRecord {
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<bool> maximized;
};

}  // namespace
}  // namespace jorv::app

namespace jorv::common::json {
// Stands between two blocks of jorv::app because a specialization must be declared in a namespace
// enclosing its template, and before the first read or write that needs it.
template <>
struct Record<app::FrameRecord> {
    using T = app::FrameRecord;
    static constexpr std::string_view name = "Frame";
    static constexpr auto fields = Fields{field("x", &T::x), field("y", &T::y), field("width", &T::width),
                                          field("height", &T::height), field("maximized", &T::maximized)};
};
}  // namespace jorv::common::json

namespace jorv::app {
namespace {

auto& windows_log() {
    return common::log::get("windows");
}

struct KindInfo {
    std::string_view kind;
    std::string_view title;
    double width;
    double height;
};

// The kinds open_now accepts besides "main". Titles are only marked here; tr() translates them
// when a window opens.
constexpr KindInfo kKinds[] = {
    {"progress", i18n::mark_text("Download"), 580, 440},
    {"complete", i18n::mark_text("Download Complete"), 560, 160},
    {"fileinfo", i18n::mark_text("Download File Info"), 560, 230},
    {"links", i18n::mark_text("Download Links"), 780, 540},
    {"playready", i18n::mark_text("Ready to play"), 480, 120},
    {"player", i18n::mark_text("Play while downloading"), 900, 540},
};

// The pointer leads into the constant table, so it stays valid; null means an unknown kind.
const KindInfo* kind_info(std::string_view kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind) return &k;
    return nullptr;
}

constexpr std::string_view kMain = "main";
constexpr std::string_view kFrameKey = "main_window_frame";

double clamp_round(double v, double lo, double hi) {
    return std::clamp(std::round(v), lo, hi);  // std::round takes halves away from zero
}

}  // namespace

std::string write_frame(const Frame& f) {
    return common::json::write(FrameRecord{f.x, f.y, f.width, f.height, f.maximized});
}

std::optional<Frame> read_frame(std::string_view text) {
    auto r = common::json::read<FrameRecord>(text);
    // A record lacking one value is refused whole, and the callers go on as if no frame had been
    // saved.
    if (!r || !r->x || !r->y || !r->width || !r->height || !r->maximized) return std::nullopt;
    return Frame{*r->x, *r->y, *r->width, *r->height, *r->maximized};
}

// Gives whether the theme is dark, and its colour. A name outside the table follows system_dark,
// so callers can ask with both values and compare: "nord" gives the same pair twice, "system" two
// different ones.
std::pair<bool, std::string> theme_background(std::string_view theme, bool system_dark) {
    static constexpr std::tuple<std::string_view, bool, std::string_view> themes[] = {
        {"light", false, "#EFF1F5"},   {"dark", true, "#2B2B2B"},
        {"midnight", true, "#1C2130"}, {"mocha", true, "#181825"},
        {"coffee", true, "#2A201B"},   {"nord", true, "#3B4252"},
        {"tokyo", true, "#16161E"},    {"rose-pine-dawn", false, "#F2E9E1"},
    };
    for (auto [name, dark, colour] : themes)
        if (name == theme) return {dark, std::string(colour)};
    return system_dark ? std::pair{true, std::string("#2B2B2B")} : std::pair{false, std::string("#EFF1F5")};
}

shell::Size default_main_size(std::optional<shell::Size> primary) {
    if (!primary) return {1280, 800};
    // 92 % of the screen within fixed bounds: 1366×768 gives 1257×707, while 1920×1080 would give
    // 1766×994 and is held to 1280×800. The lower bounds equal the minimum size create_main sets.
    return {clamp_round(primary->width * 0.92, 760, 1280), clamp_round(primary->height * 0.92, 460, 800)};
}

// Asks whether the top edge can still be reached: at least 100 units of the width on one monitor,
// and the top no more than 1 above it and more than 50 from its bottom. A frame 800 wide at x 1850
// on a screen 1920 wide overlaps by 70 and fails.
bool frame_on_monitors(const Frame& f, const std::vector<shell::Monitor>& monitors) {
    for (const auto& m : monitors) {
        double overlap = std::min(f.x + f.width, m.position.x + m.size.width) - std::max(f.x, m.position.x);
        if (overlap >= 100 && f.y >= m.position.y - 1 && f.y < m.position.y + m.size.height - 50) return true;
    }
    return false;
}

namespace {

constexpr double kCascadeStep = 32;
// Room under a window for the frame and title bar that the window manager adds around the inner size.
constexpr double kFrameRoom = 40;

// Less than 8 apart on both axes counts as the same place, so windows one cascade step of 32 apart
// count as separate.
bool near(shell::Point a, shell::Point b) {
    return std::abs(a.x - b.x) < kCascadeStep / 4 && std::abs(a.y - b.y) < kCascadeStep / 4;
}

shell::Point on_screen(shell::Point p, shell::Size size, const Rect& screen) {
    double right = screen.origin.x + screen.size.width - size.width;
    double bottom = screen.origin.y + screen.size.height - size.height - kFrameRoom;
    // The origin is applied last, so a window larger than the screen starts at the screen's top
    // left corner: 900 wide on 800 gives right = -100, and max brings it back to 0.
    return {std::max(screen.origin.x, std::min(p.x, right)),
            std::max(screen.origin.y, std::min(p.y, bottom))};
}

}  // namespace

shell::Point place_window(shell::Size size, const Rect& over, const Rect& screen,
                          const std::vector<shell::Point>& taken) {
    // The centre over the opener, or over the screen when there is none: 580×440 over 1280×800 at
    // 0,0 gives 350,180. If a window is there already, the next try is 382,212.
    shell::Point centre{std::round(over.origin.x + (over.size.width - size.width) / 2),
                        std::round(over.origin.y + (over.size.height - size.height) / 2)};
    auto free = [&](shell::Point p) {
        return std::none_of(taken.begin(), taken.end(), [&](shell::Point t) { return near(p, t); });
    };
    // Down and to the right first; where the screen ends, up and to the left.
    for (double sign : {1.0, -1.0}) {
        for (int step = 0; step < 32; ++step) {
            auto p = on_screen({centre.x + sign * step * kCascadeStep, centre.y + sign * step * kCascadeStep},
                               size, screen);
            if (free(p)) return p;
        }
    }
    // Both directions were full, so the window overlaps another at the centre.
    return on_screen(centre, size, screen);
}

// Cuts at the first dash: "progress-12" gives "progress" and 12, while "main" gives nothing.
std::optional<std::pair<std::string, std::uint64_t>> split_label(std::string_view label) {
    auto dash = label.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto digits = label.substr(dash + 1);
    // from_chars takes no plus sign, so one is skipped here.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The number must fill the rest of the label: "player-12x" is refused, and so is a number too
    // large for 64 bits.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return std::pair{std::string(label.substr(0, dash)), id};
}

Windows::Windows(shell::Platform& platform, Hooks hooks) : platform_(platform), hooks_(std::move(hooks)) {}

std::string Windows::tr(std::string_view text) const {
    return hooks_.translate ? hooks_.translate(text) : std::string(text);
}

// ---- any thread ----------------------------------------------------------------------------------

std::expected<void, std::string> Windows::open(std::string_view kind, std::optional<std::uint64_t> id) {
    // The kind travels as a copy, since the wait can end without an answer and the caller's view
    // may be gone by then.
    auto r = shell::ask_main(platform_, [this, k = std::string(kind), id] { return open_now(k, id); });
    if (!r) return std::unexpected(std::string("the window did not open in time"));
    // The outer result tells whether the main thread answered, the inner one whether open_now
    // succeeded.
    return *r;
}

void Windows::close(std::string_view label) {
    platform_.post([this, l = std::string(label)] { close_now(l); });
}

void Windows::show_main() {
    platform_.post([this] { show_main_now(); });
}

bool Windows::any_visible() {
    auto r = shell::ask_main(platform_, [this] {
        for (const auto& l : platform_.window_labels())
            if (platform_.is_visible(l).value_or(false)) return true;
        return false;
    });
    // No answer in time counts as nothing visible.
    return r.value_or(false);
}

bool Windows::main_visible() {
    return shell::ask_main(platform_, [this] { return platform_.is_visible(kMain).value_or(false); })
        .value_or(false);
}

void Windows::emit_all(std::string name, std::string payload) {
    platform_.post([this, name = std::move(name), payload = std::move(payload)] {
        // The labels are read when the posted call runs, so a window created after emit_all was
        // called gets the event too. Unlike emit_to_main, nothing is held for a page that is not
        // ready.
        for (const auto& l : platform_.window_labels()) platform_.send_event(l, name, payload);
    });
}

void Windows::emit_to(std::string label, std::string name, std::string payload) {
    platform_.post([this, label = std::move(label), name = std::move(name), payload = std::move(payload)] {
        platform_.send_event(label, name, payload);
    });
}

void Windows::emit_to_main(std::string name, std::string payload) {
    platform_.post([this, name = std::move(name), payload = std::move(payload)]() mutable {
        // Tested on the main thread, where main_ready also sends what was held, so an event cannot
        // slip in between the held ones.
        if (main_ready_.load() && platform_.has_window(kMain))
            return platform_.send_event(kMain, name, payload);
        // When the store is full the new event is dropped and the older ones stay.
        if (held_.size() >= kHeldEvents) return;
        held_.emplace_back(std::move(name), std::move(payload));
    });
}

// ---- main thread ---------------------------------------------------------------------------------

std::expected<void, std::string> Windows::open_now(std::string_view kind, std::optional<std::uint64_t> id) {
    if (kind == kMain) {
        show_main_now();
        return {};
    }
    const KindInfo* info = kind_info(kind);
    if (!info) return std::unexpected("unknown window kind " + std::string(kind));
    // A missing id counts as 0 and gives a label such as "progress-0". The label allows one window
    // per kind and id, which is how a second open finds the first window.
    std::string id_text = std::to_string(id.value_or(0));
    std::string label = std::string(kind) + "-" + id_text;
    if (platform_.has_window(label)) {
        // Shown right here, so neither the timer nor a late ready report should show and focus it
        // again.
        pending_reveals_.erase(label);
        platform_.unminimize(label);
        platform_.show(label);
        platform_.focus(label);
        return {};
    }
    shell::WindowSpec spec;
    spec.label = label;
    spec.page = "index.html#/" + std::string(kind) + "/" + id_text;
    spec.title = tr(info->title);
    spec.size = {info->width, info->height};
    spec.min_size = {std::min(info->width, 420.0), kind == "player" ? 300.0 : 100.0};
    // The player draws its own window buttons in its top bar, which hides with its controls.
    spec.decorated = kind != "player";
    spec.takes_focus = kind != "complete";
    std::string theme = hooks_.theme ? hooks_.theme() : "system";
    auto [dark, colour] = theme_background(theme, false);
    // A theme is named when its colour does not depend on the system. For "system" or an unlisted
    // name the background waits until the window exists and can tell whether it is dark.
    bool named = theme != "system" && theme_background(theme, true) == theme_background(theme, false);
    if (named) {
        spec.background = colour;
        spec.dark = dark;
    }
    if (hooks_.bootstrap) spec.bootstrap = hooks_.bootstrap(label);
    // Needs spec.size and spec.label, so it follows them.
    place(spec);
    if (auto made = platform_.create_window(spec); !made) {
        windows_log().error("cannot open window {}: {}", label, made.error());
        return std::unexpected(made.error());
    }
    if (!named) {
        auto [d, c] = theme_background(theme, platform_.is_dark(label).value_or(false));
        platform_.set_background(label, c, std::nullopt);
    }
    // A rising number gives the order of opening. Bringing an existing window forward returns
    // earlier and keeps its old number.
    if (kind == "complete") completions_[label] = ++completions_opened_;
    register_pending_reveal(label);
    windows_log().info("window {} opened", label);
    return {};
}

// The newest visible completion window opened after this one, or nothing. `order` rises with each
// match: for number 3, with 5 and 7 visible and 8 hidden, the answer is 7.
std::optional<std::string> Windows::newer_completion(std::string_view label) const {
    auto it = completions_.find(label);
    if (it == completions_.end()) return std::nullopt;
    std::optional<std::string> newest;
    std::uint64_t order = it->second;
    for (const auto& [other, opened] : completions_)
        if (opened > order && platform_.is_visible(other).value_or(false)) {
            newest = other;
            order = opened;
        }
    return newest;
}

// The window a new one is centred over: the active one if it is visible and not the new one
// itself, else the visible main window, else none.
std::optional<std::string> Windows::opener(std::string_view label) const {
    auto visible = [this](std::string_view l) { return platform_.is_visible(l).value_or(false); };
    if (auto active = platform_.active_window(); active && *active != label && visible(*active))
        return active;
    if (visible(kMain)) return std::string(kMain);
    return std::nullopt;
}

std::optional<Rect> Windows::frame_of(std::string_view label) const {
    auto pos = platform_.outer_position(label);
    auto size = platform_.inner_size(label);
    auto scale = platform_.scale_factor(label);
    if (!pos || !size || !scale || *scale <= 0) return std::nullopt;
    // The platform's values are in device pixels; dividing by the scale brings them to the units
    // of the monitors and window specs. At scale 2, a position of 300 becomes 150.
    return Rect{{pos->x / *scale, pos->y / *scale}, {size->width / *scale, size->height / *scale}};
}

void Windows::place(shell::WindowSpec& spec) {
    auto monitors = platform_.monitors();
    // Without monitors the spec keeps no position and no parent.
    if (monitors.empty()) return;
    spec.parent = opener(spec.label);
    std::optional<Rect> over = spec.parent ? frame_of(*spec.parent) : std::nullopt;
    // Stays the choice when the opener's centre lies on none of the monitors, or when there is no
    // opener and none is marked primary.
    const shell::Monitor* screen = &monitors.front();
    for (const auto& m : monitors) {
        if (over) {
            double cx = over->origin.x + over->size.width / 2, cy = over->origin.y + over->size.height / 2;
            if (cx >= m.position.x && cx < m.position.x + m.size.width && cy >= m.position.y &&
                cy < m.position.y + m.size.height) {
                screen = &m;
                break;
            }
        } else if (m.primary) {
            screen = &m;
        }
    }
    Rect area{screen->position, screen->size};
    std::vector<shell::Point> taken;
    // Places of windows that are gone are dropped first, so they do not push new windows down the
    // cascade.
    std::erase_if(placed_, [this](const auto& item) { return !platform_.has_window(item.first); });
    for (const auto& [label, at] : placed_) {
        // A visible window counts where it is now, as the user may have moved it. One not yet
        // shown counts where it was put, so two windows opened together do not land on each other.
        auto frame = platform_.is_visible(label).value_or(false) ? frame_of(label) : std::nullopt;
        taken.push_back(frame ? frame->origin : at);
    }
    spec.position = place_window(spec.size, over.value_or(area), area, taken);
    placed_[spec.label] = *spec.position;
}

void Windows::register_pending_reveal(const std::string& label) {
    // A label can be closed and opened again before the timer fires. The new opening stores a new
    // token: if 4 was replaced by 5, the timer carrying 4 finds a mismatch and leaves the window
    // to the timer carrying 5.
    std::uint64_t token = next_token_++;
    pending_reveals_[label] = token;
    platform_.post_after(kRevealAfter, [this, label, token] {
        auto it = pending_reveals_.find(label);
        if (it == pending_reveals_.end() || it->second != token) return;
        pending_reveals_.erase(it);
        windows_log().warn("window {}: the page did not report ready in time; showing it anyway", label);
        // Counts the page as ready, so that the held events go out even though it did not report.
        if (label == kMain) main_ready();
        reveal(label);
    });
}

// True once per registration: the entry goes with the answer, so a second ready report from the
// same page does not show and focus the window again.
bool Windows::take_pending_reveal(std::string_view label) {
    auto it = pending_reveals_.find(label);
    if (it == pending_reveals_.end()) return false;
    pending_reveals_.erase(it);
    return true;
}

void Windows::reveal(std::string_view label) {
    if (!platform_.has_window(label)) return;
    if (label == kMain) {
        // A new generation ends the release loop and makes a release already under way keep the
        // window.
        ++generation_;
        grow_old_default_size();
    }
    platform_.show(label);
    // Completions that come together each open their window; a page that draws late does not cover the
    // newest one.
    platform_.focus(newer_completion(label).value_or(std::string(label)));
}

std::expected<void, std::string> Windows::create_main() {
    if (platform_.has_window(kMain)) return {};
    auto monitors = platform_.monitors();
    std::optional<shell::Size> primary;
    for (const auto& m : monitors)
        if (m.primary) primary = m.size;
    if (!primary && !monitors.empty()) primary = monitors.front().size;

    shell::WindowSpec spec;
    spec.label = std::string(kMain);
    spec.page = "index.html#/";
    spec.title = "Jorv";
    spec.min_size = {760, 460};
    spec.decorated = false;
    // The outer optional tells whether the frame was fetched ahead, the inner one whether there
    // was a frame to fetch. The exchange uses it up, so a main window created later reads the hook
    // and gets the frame saved since.
    auto frame = prefetched_frame_ ? *std::exchange(prefetched_frame_, std::nullopt) : load_main_frame();
    // A frame below the minimum size is ignored as a whole, its maximized flag included.
    if (frame && frame->width >= 760 && frame->height >= 460) {
        spec.size = {frame->width, frame->height};
        // Off the present monitors only the place is given up; the saved size still holds.
        if (frame_on_monitors(*frame, monitors)) spec.position = shell::Point{frame->x, frame->y};
        spec.maximized = frame->maximized;
    } else {
        spec.size = default_main_size(primary);
    }
    std::string theme = hooks_.theme ? hooks_.theme() : "system";
    bool named = theme_background(theme, true) == theme_background(theme, false);
    if (named) {
        auto [dark, colour] = theme_background(theme, false);
        spec.background = colour;
        spec.dark = dark;
    }
    if (hooks_.bootstrap) spec.bootstrap = hooks_.bootstrap(spec.label);
    if (auto made = platform_.create_window(spec); !made) return std::unexpected(made.error());
    if (!named) {
        auto [d, c] = theme_background(theme, platform_.is_dark(kMain).value_or(false));
        platform_.set_background(kMain, c, std::nullopt);
    }
    if (spec.maximized) platform_.maximize(kMain);
    register_pending_reveal(spec.label);
    return {};
}

// Shares the bootstrap, creation and pending reveal with open_now, but has no entry in the kind
// table, no placement and no theme background.
std::expected<void, std::string> Windows::open_selftest_now(std::string_view value) {
    shell::WindowSpec spec;
    spec.label = "selftest";
    spec.page = "index.html#/selftest?" + std::string(value);
    // Not a translation key: the self-test window speaks English only.
    spec.title = "Jorv self-test";
    spec.size = {760, 640};
    if (hooks_.bootstrap) spec.bootstrap = hooks_.bootstrap(spec.label);
    if (auto made = platform_.create_window(spec); !made) return std::unexpected(made.error());
    register_pending_reveal(spec.label);
    windows_log().info("window {} opened", spec.label);
    return {};
}

void Windows::show_main_now() {
    if (!platform_.has_window(kMain)) {
        if (auto made = create_main(); !made)
            windows_log().error("cannot create the main window: {}", made.error());
        // A window just created is not shown here: its page's ready report or the timer reveals
        // it.
        return;
    }
    pending_reveals_.erase(std::string(kMain));
    ++generation_;
    grow_old_default_size();
    // A hidden window forgets where the user moved it: GTK would show it where it first opened.
    if (platform_.is_visible(kMain) == std::optional<bool>(false) &&
        platform_.is_minimized(kMain) == std::optional<bool>(false))
        if (auto frame = load_main_frame(); frame && frame_on_monitors(*frame, platform_.monitors()))
            platform_.set_position(kMain, {frame->x, frame->y});
    platform_.unminimize(kMain);
    platform_.show(kMain);
    platform_.focus(kMain);
}

void Windows::grow_old_default_size() {
    // The first call sets the flag whatever it finds, so a size the user later chooses is not
    // grown.
    if (grown_.exchange(true)) return;
    // An unknown state counts as maximized and leaves the window alone.
    if (platform_.is_maximized(kMain).value_or(true)) return;
    auto size = platform_.inner_size(kMain);
    auto scale = platform_.scale_factor(kMain);
    auto pos = platform_.outer_position(kMain);
    if (!size || !scale || !pos || *scale <= 0) return;
    double w = size->width / *scale;
    double h = size->height / *scale;
    // The tolerance of 1 takes up rounding from the scale: 1681 pixels at 1.5 make 1120.67, which
    // still counts as 1120.
    if (std::abs(w - 1120) > 1 || std::abs(h - 700) > 1) return;
    auto monitors = platform_.monitors();
    // The monitor under the window's top left corner, else the primary one; with neither, the size
    // stays.
    const shell::Monitor* on = nullptr;
    shell::Point p{pos->x / *scale, pos->y / *scale};
    for (const auto& m : monitors)
        if (p.x >= m.position.x && p.x < m.position.x + m.size.width && p.y >= m.position.y &&
            p.y < m.position.y + m.size.height)
            on = &m;
    if (!on)
        for (const auto& m : monitors)
            if (m.primary) on = &m;
    if (!on) return;
    auto grown = default_main_size(on->size);
    windows_log().info("main window: the saved size is the old default, growing it to {}×{}", grown.width,
                       grown.height);
    platform_.set_inner_size(kMain, grown);
    // Centred on that monitor: 1280×800 on 1920×1080 at 0,0 goes to 320,140.
    platform_.set_position(kMain, {on->position.x + std::trunc((on->size.width - grown.width) / 2),
                                   on->position.y + std::trunc((on->size.height - grown.height) / 2)});
}

void Windows::main_ready() {
    main_ready_.store(true);
    // Taken out before sending, and cleared because a moved-from container has unspecified
    // contents, so no held event is sent twice.
    auto held = std::move(held_);
    held_.clear();
    for (auto& [name, payload] : held) platform_.send_event(kMain, name, payload);
}

void Windows::close_now(std::string_view label) {
    if (!platform_.has_window(label)) return;
    std::string l(label);
    pending_reveals_.erase(l);
    // split_label also accepts a plus sign, so "player-+5" parses as 5; the search after the 7
    // characters of "player-" keeps such a label from ending playback.
    if (auto parsed = split_label(l);
        parsed && parsed->first == "player" && label.substr(7).find('+') == label.npos) {
        platform_.send_event(l, "jorv-player-closing", "null");
        if (hooks_.play_close) hooks_.play_close(parsed->second);
    }
    platform_.hide(l);
    // Between hiding and destroying, the same label may be opened again; open_now then finds this
    // window and shows it, and the visibility test spares it.
    platform_.post_after(kDestroyAfter, [this, l] {
        if (!platform_.has_window(l)) return;
        if (platform_.is_visible(l) == std::optional<bool>(true)) return;  // opened again meanwhile
        destroy(l);
    });
}

void Windows::destroy(std::string_view label) {
    // Kept until the platform reports the window gone, so that the report is known for the program's own.
    closing_.insert(std::string(label));
    platform_.destroy(label);
}

void Windows::hide_main() {
    // Kept now: a program in the tray may end without its quit (the session's end, a signal).
    if (platform_.is_visible(kMain).value_or(false)) save_main_frame();
    if (platform_.has_window(kMain)) platform_.hide(kMain);
    // The raised number also stops a loop left from an earlier hiding at its next turn.
    release_request_loop(++generation_);
}

// Asks the hidden page for its release again and again, each turn posting the next. It ends when
// the generation has moved on, or the window is gone, visible or unable to tell.
void Windows::release_request_loop(std::uint64_t generation) {
    platform_.post_after(kReleaseRequestEvery, [this, generation] {
        if (generation_.load() != generation || !platform_.has_window(kMain)) return;
        auto visible = platform_.is_visible(kMain);
        if (!visible || *visible) return;
        platform_.send_event(kMain, "release-request", "null");
        release_request_loop(generation);
    });
}

void Windows::release_main() {
    // Remembered before the delay: showing the window meanwhile raises the generation, and the
    // posted call then keeps it.
    std::uint64_t generation = generation_.load();
    if (!platform_.has_window(kMain)) return;
    auto visible = platform_.is_visible(kMain);
    if (!visible || *visible) return;
    // A second request during the delay is dropped.
    if (releasing_.exchange(true)) return;
    save_main_frame();
    // From here on emit_to_main holds its events for the next page, as this one may be about to
    // go.
    main_ready_.store(false);
    platform_.post_after(kReleaseAfter, [this, generation] {
        releasing_.store(false);
        if (platform_.has_window(kMain) && generation_.load() == generation &&
            platform_.is_visible(kMain) == std::optional<bool>(false)) {
            windows_log().info("main window released while the program is in the tray");
            destroy(kMain);
        } else {
            // If the window was shown again meanwhile, its page gets the events held since the
            // flag was cleared.
            main_ready();
        }
    });
}

std::optional<Frame> Windows::load_main_frame() {
    if (!hooks_.load) return std::nullopt;
    auto text = hooks_.load(kFrameKey);
    if (!text) return std::nullopt;
    return read_frame(*text);
}

void Windows::save_main_frame() {
    if (!platform_.has_window(kMain) || !hooks_.save) return;
    // Fullscreen, or a state that cannot be read, leaves the earlier saved frame in place.
    if (platform_.is_fullscreen(kMain).value_or(true)) return;

    bool maximized = platform_.is_maximized(kMain).value_or(false);
    if (maximized) {
        // A maximized window's size is the screen's, so the saved normal size and place stay and
        // the flag alone changes. With nothing saved yet, the present frame is written.
        if (auto saved = load_main_frame()) {
            saved->maximized = true;
            hooks_.save(kFrameKey, write_frame(*saved));
            return;
        }
    }
    auto pos = platform_.outer_position(kMain);
    auto size = platform_.inner_size(kMain);
    auto scale = platform_.scale_factor(kMain);
    if (!pos || !size || !scale || *scale <= 0) return;
    Frame frame{pos->x / *scale, pos->y / *scale, size->width / *scale, size->height / *scale, maximized};
    // Hidden to the tray, the window tells no true place (GTK gives where it first opened, or 0,0): the
    // place saved as it hid stays.
    bool hidden =
        !platform_.is_visible(kMain).value_or(false) && !platform_.is_minimized(kMain).value_or(false);
    // Place from the saved frame, size from the window.
    if (auto saved = hidden ? load_main_frame() : std::nullopt) {
        frame.x = saved->x;
        frame.y = saved->y;
    }
    hooks_.save(kFrameKey, write_frame(frame));
}

void Windows::on_page_ready(std::string_view label, std::string_view payload) {
    long long ms = hooks_.since_start ? hooks_.since_start() : 0;
    windows_log().debug("startup: page ready {} at {} ms", payload, ms);
    // Before the reveal, so the held events are sent ahead of showing the window.
    if (label == kMain) main_ready();
    // False when the timer or another open has already shown the window; the report then does not
    // take the focus again.
    if (take_pending_reveal(label)) {
        windows_log().debug("startup: window {} ready, shown at {} ms", label, ms);
        reveal(label);
    }
}

// True lets the platform go on and close the window; false means it was hidden here instead.
bool Windows::on_close_requested(std::string_view label, bool quitting) {
    if (label == kMain) {
        if (quitting) return true;
        hide_main();
        return false;
    }
    auto visible = platform_.is_visible(label);
    // A hidden window has nothing left to hide, so it may go at once.
    if (!visible || !*visible) return true;
    // The offer or link list is cancelled when the close is requested through the window; a
    // close() from the program goes straight to close_now and cancels nothing.
    if (auto parsed = split_label(label)) {
        if (parsed->first == "fileinfo" && hooks_.cancel_offer) hooks_.cancel_offer(parsed->second);
        if (parsed->first == "links" && hooks_.cancel_links) hooks_.cancel_links(parsed->second);
    }
    close_now(label);
    return false;
}

void Windows::on_destroyed(std::string_view label) {
    windows_log().info("window {} closed", label);
    // The label is in closing_ if destroy() asked for this, and is taken out so that a later
    // window of that name starts afresh.
    bool ours = closing_.erase(std::string(label)) > 0;
    if (auto it = completions_.find(label); it != completions_.end()) completions_.erase(it);
    auto labels = platform_.window_labels();
    // True when the program itself destroyed its last window, as when the main window is released
    // in the tray. The closed label may still be in the list, so it is not counted as remaining.
    keep_running_.store(ours &&
                        std::all_of(labels.begin(), labels.end(), [&](const auto& l) { return l == label; }));
    // The next main page has to report ready itself; until then its events are held.
    if (label == kMain) main_ready_.store(false);
}

}  // namespace jorv::app
