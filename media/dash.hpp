#pragma once
// DASH manifests: every usable representation of every period with its own resolved pieces, ranked and
// offered as variants, and a chosen representation of all periods assembled into one track. Pure, and
// bounded by a budget of pieces per manifest.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.hpp"
#include "core/views.hpp"
#include "media/error.hpp"
#include "media/model.hpp"

namespace jorv::media::dash {

using core::Variant;

using media::kPieceBudget;

struct DashRep {
    std::string id;  // unique within its period
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> codecs;
    std::optional<std::string> lang;
    std::optional<std::string> label;
    bool is_audio = false;
    bool main = false;  // its set has the role "main"
    Container container = Container::Mp4;
    std::vector<Piece> pieces;  // the initialisation piece first when there is one

    Variant to_variant() const;
};

struct DashPeriod {
    std::optional<double> duration;
    std::vector<DashRep> reps;

    // The representations of one kind, best first: main role, then taller, then higher bandwidth.
    std::vector<const DashRep*> ranked(bool is_audio) const;
};

struct Dash {
    std::optional<double> duration;  // never for a live manifest
    std::vector<DashPeriod> periods;
    bool live = false;
    bool encrypted = false;

    // The video qualities (the audio ones for an audio-only manifest) of the first period that has any.
    std::vector<Variant> variants() const;
    // The separate audio tracks; empty when there is no video.
    std::vector<Variant> audio() const;
    // The chosen representation of every period, its pieces joined; a shared initialisation piece once.
    std::optional<Track> track(bool is_audio, std::optional<std::string_view> id,
                               std::string_view name) const;
};

std::expected<Dash, MediaError> parse(std::string_view text, const common::url::Url& manifest_address);

// "$Number%05d$" and its kin filled in; unknown identifiers and a lone "$" are kept as written.
std::string expand_template(std::string_view tmpl, std::string_view rep_id, std::uint64_t number,
                            std::uint64_t time, std::uint64_t bandwidth);

}  // namespace jorv::media::dash
