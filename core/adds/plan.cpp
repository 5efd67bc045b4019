/*
 * Settles the kind, name, category, folder and connection count of a download as plain values that
 * the caller then acts on. The order inside plan() matters: the kind decides the file name's
 * ending, that ending together with the origin addresses picks the category, and the category
 * gives the folder. replan() runs the last part of this chain again with the name drawn from the
 * server's answer. Both get a category's folder from folder_of, so replan() can tell an automatic
 * folder from a chosen one by plain comparison.
 */
#include "core/adds/plan.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "core/adds/adds.hpp"
#include "core/filename.hpp"
#include "core/run_knobs.hpp"
#include "core/util.hpp"
#include "core/util_sites.hpp"

namespace jorv::core::adds {
namespace {

// Absent, empty and all-white-space text count alike here. asked_name tests the optional itself
// instead, because there a blank name differs from none.
bool blank(const std::optional<std::string>& s) {
    return !s || common::text::trim_white_space(*s).empty();
}

bool is_media(Kind k) {
    return k == Kind::Hls || k == Kind::Dash || k == Kind::Site;
}

// The request's name (even a blank one names the file "download"), else the address's.
std::string asked_name(const AddRequest& request, std::string_view address, bool& locked) {
    // locked is left untouched here, so it keeps the false that Plan starts with.
    if (!request.file_name) return util::file_name_from_url(address);
    auto trimmed = common::text::trim_white_space(*request.file_name);
    // A name of spaces alone does not lock, so replan() may still take the server's name.
    locked = !trimmed.empty();
    return util::sanitize_file_name(trimmed);
}

// An offer's own name wins over the probe's for a plain file. A stream is named after the page it was
// found on, since its address's name says nothing; a site page keeps the title its description gave.
std::string probed_name(const AddRequest& request, const Probed& probed, bool& locked) {
    std::string name = probed.file_name;
    bool title_rule = false;
    if (!blank(request.file_name)) {
        if (!probed.media) {
            name = util::sanitize_file_name(common::text::trim_white_space(*request.file_name));
            locked = true;
        } else if (probed.kind != Kind::Site) {
            // The requested name of a stream is dropped and never locks: without a page title, the
            // probe's name stays.
            title_rule = true;
        }
    } else if (probed.kind != Kind::Site && probed.media) {
        title_rule = true;
    }
    if (title_rule && !blank(probed.page_title))
        name = media_file_name(util::sanitize_file_name(*probed.page_title));
    return name;
}

// The result points into settings.categories, so it is good only while that list is unchanged. A
// missing id and an unknown id both give null.
const Category* named_category(const Settings& settings, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    for (const auto& c : settings.categories) {
        if (c.id == *id) return &c;
    }
    return nullptr;
}

// With category folders switched off every category saves into the download folder; the category's
// own folder is kept for when the switch comes back on. A category without a folder would put the file
// wherever the program happens to run.
std::string folder_of(const Settings& settings, const Category& category) {
    std::string folder = settings.use_category_folders ? category.save_dir : settings.default_save_dir;
    if (!folder.empty()) return folder;
    return settings.default_save_dir.empty() ? common::utf8::lossy(util::downloads_dir().native())
                                             : settings.default_save_dir;
}

// The request's number wins, then the first server limit in list order that matches, then the
// general setting. An address that does not parse skips the limits.
std::uint32_t connections_for(const AddRequest& request, std::string_view address, const Settings& settings) {
    std::uint32_t n = settings.max_connections;
    if (request.max_connections) {
        n = *request.max_connections;
    } else if (auto parsed = common::url::parse(address)) {
        for (const auto& limit : settings.server_limits) {
            if (util::site_matches(limit.pattern, *parsed)) {
                n = knobs::connections(limit.max_connections);
                break;
            }
        }
    }
    // The request's number and the general setting get their bounds only here.
    return knobs::connections(n);
}

}  // namespace

Plan plan(const AddRequest& request, std::string_view address, const Settings& settings,
          const Probed* probed) {
    Plan p;
    p.kind = probed ? probed->kind : kind_for(address, request.kind, request.mime);
    p.file_name =
        probed ? probed_name(request, *probed, p.name_locked) : asked_name(request, address, p.name_locked);
    if (is_media(p.kind)) {
        // The audio-only wish has no effect on a plain file: its name and audio_only stay as they
        // are.
        if (request.media_audio_only) {
            p.file_name = audio_file_name(p.file_name);
            p.audio_only = true;
        } else {
            p.file_name = media_file_name(p.file_name);
        }
    }

    const Category* category = named_category(settings, request.category);
    if (!category) {
        // The extension is taken from the name after the media or audio step above; read earlier,
        // it could be that of the address and pick another category.
        auto origins = origin_urls(address, request.page_url, request.referer);
        if (probed && !probed->final_url.empty()) origins.push_back(probed->final_url);
        category = &settings.category_for(util::ext_of(p.file_name), origins);
    }
    p.category = category->id;

    // A given folder is used exactly as sent; trimming serves only the test for blank.
    p.folder = blank(request.save_dir) ? folder_of(settings, *category) : *request.save_dir;

    if (request.remember_dir) {
        // The settings are copied only when the folder differs, so an empty remembered means there
        // is nothing to store. A category that is not in the list gives null and is not
        // remembered.
        if (auto* own = named_category(settings, category->id); own && own->save_dir != p.folder) {
            p.remembered = settings;
            for (auto& c : p.remembered->categories) {
                if (c.id == own->id) c.save_dir = p.folder;
            }
        }
    }

    p.connections = connections_for(request, address, settings);
    return p;
}

Replan replan(const DownloadRecord& record, const Answered& answer, const Settings& settings,
              bool replacing) {
    Replan r{record.file_name, record.category, record.save_dir};
    if (record.name_locked || replacing) return r;
    // These views point into answer, which outlives the call to resolve.
    std::optional<std::string_view> offered, mime;
    if (answer.disposition) offered = *answer.disposition;
    if (answer.mime) mime = *answer.mime;
    r.file_name = filename::resolve(offered, answer.final_url, record.url, mime);

    const Category* current = named_category(settings, record.category);
    // The new name is kept even when this returns early; only category and folder stay. The
    // folders are compared as text, so "/data/video/" does not match "/data/video".
    if (!current || folder_of(settings, *current) != record.save_dir) return r;
    auto origins = origin_urls(record.url, record.page_url, record.referer);
    origins.push_back(answer.final_url);
    const auto& picked = settings.category_for(util::ext_of(r.file_name), origins);
    if (picked.id != current->id) {
        r.category = picked.id;
        r.folder = folder_of(settings, picked);
    }
    return r;
}

}  // namespace jorv::core::adds
