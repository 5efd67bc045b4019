#pragma once
// The error of every media operation, with the texts the user sees; and the stream kinds.
#include <string>
#include <system_error>
#include <utility>

#include "core/adds/stream_kind.hpp"
#include "core/failure.hpp"

namespace jorv::media {

using core::adds::detect_kind;
using core::adds::StreamKind;

class MediaError {
  public:
    // In this order; the display texts are in `display`.
    enum class Kind { Http, Parse, Encrypted, Live, NoVariant, NoFfmpeg, Ffmpeg, Io, Cancelled, Other };

    static MediaError http(std::string text) { return {Kind::Http, std::move(text)}; }
    static MediaError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
    static MediaError encrypted() { return {Kind::Encrypted, {}}; }
    static MediaError live() { return {Kind::Live, {}}; }
    static MediaError no_variant() { return {Kind::NoVariant, {}}; }
    static MediaError no_ffmpeg() { return {Kind::NoFfmpeg, {}}; }
    static MediaError ffmpeg(std::string text) { return {Kind::Ffmpeg, std::move(text)}; }
    static MediaError io(std::error_code error);
    static MediaError cancelled() { return {Kind::Cancelled, {}}; }
    static MediaError other(std::string text) { return {Kind::Other, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The carried text (for Io, the system error's own text); empty for the kinds that carry none.
    const std::string& detail() const { return text_; }
    std::error_code io_error() const { return io_; }
    // What the user sees: "HTTP error: …", "could not parse the playlist: …", or the kind's fixed text.
    std::string display() const;

    // The failure as a download's record keeps it: `display` with the kind the pages word it by (a refused
    // write and a full disk are told by the system's error; every other by the kind it was given).
    core::Failure failure() const;
    MediaError with_kind(core::FailureKind kind, core::FailureValues values = {}) const {
        auto e = *this;
        e.failure_kind_ = kind;
        e.values_ = std::move(values);
        return e;
    }

    bool operator==(const MediaError&) const = default;

  private:
    MediaError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::error_code io_;
    core::FailureKind failure_kind_ = core::FailureKind::Failed;
    core::FailureValues values_;
};

}  // namespace jorv::media
