/*
 * Works out an edit on a copy of the record and returns that copy with the effects still to be
 * carried out; the record passed in is not written to. The steps of `apply` change the copy one
 * after the other, and the name and folder are left alone while a transfer runs. The effects for a
 * running transfer are read from the finished copy at the end, so they are filled in even when the
 * patch names no limit.
 */
#include "core/manager/change_plan.hpp"

#include "common/text.hpp"
#include "core/filename.hpp"
#include "core/run_knobs.hpp"

namespace jorv::core::changes {

namespace {

// Text of white space alone counts as missing, so a name of three spaces renames nothing.
bool blank(const std::optional<std::string>& s) {
    return !s || common::text::trim_white_space(*s).empty();
}

// An empty text clears a field the way null does.
std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

void apply_address(DownloadRecord& r, const DownloadPatch& patch) {
    if (!patch.url) return;
    std::string url(common::text::trim_white_space(*patch.url));
    // The same address again, once trimmed, keeps `final_url`; a new one drops it, as it belongs
    // to the old address.
    if (url.empty() || url == r.url) return;
    r.url = url;
    r.final_url.reset();
}

void apply_place(DownloadRecord& r, const DownloadPatch& patch, Effects& effects) {
    bool named = !blank(patch.file_name);
    bool moved = !blank(patch.save_dir);
    if (!named && !moved) return;
    // Taken before the fields change: a finished file whose new name sanitizes to its present one
    // gets no move.
    const auto was = std::filesystem::path(r.save_dir) / r.file_name;
    if (named) {
        r.file_name = util::sanitize_file_name(*patch.file_name);
        r.name_locked = true;
    }
    if (moved) r.save_dir = *patch.save_dir;
    // A finished file is moved by its own command; only what is still being fetched follows here.
    auto place = std::filesystem::path(r.save_dir) / r.file_name;
    if (r.status != DownloadStatus::Completed)
        effects.place = std::move(place);
    else if (place.native() != was.native())
        effects.finished_place = std::move(place);
}

void apply_limits(DownloadRecord& r, const DownloadPatch& patch) {
    if (!patch.speed_limit.absent()) {
        // Null and 0 both clear the limit; an absent field leaves it as it was.
        auto v = patch.speed_limit.value();
        if (v && *v > 0)
            r.speed_limit = v;
        else
            r.speed_limit.reset();
    }
    if (patch.max_connections) r.max_connections = knobs::connections(*patch.max_connections);
}

}  // namespace

Change apply(const DownloadRecord& record, const DownloadPatch& patch, const Settings& settings,
             bool running) {
    Change c{record, {}};
    auto& r = c.record;
    apply_address(r, patch);
    if (!patch.referer.absent()) r.referer = non_empty(patch.referer.value());
    if (patch.description) r.description = *patch.description;
    if (patch.category) {
        // An id that matches no category in the settings leaves the record's category alone.
        for (const auto& cat : settings.categories) {
            if (cat.id == *patch.category) r.category = cat.id;
        }
    }
    if (!running) apply_place(r, patch, c.effects);
    if (!patch.user.absent()) r.user = non_empty(patch.user.value());
    apply_limits(r, patch);
    if (patch.completion) r.completion = *patch.completion;
    if (patch.password.is_set()) c.effects.password = *patch.password.value();
    c.effects.run_rate = knobs::rate_of(r.speed_limit);
    c.effects.run_connections = knobs::connections(r.max_connections);
    return c;
}

}  // namespace jorv::core::changes
