#pragma once
// What the parts of the stream engine share: a piece still to fetch, the state its fetches share, and the
// steps download_plan runs in order. Only the engine's own files include this.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "common/url.hpp"
#include "core/net/http_source.hpp"
#include "media/engine.hpp"
#include "media/ffmpeg.hpp"

namespace jorv::media::engine {

// The factor set_time_scale gave.
double time_scale();

// One piece still to fetch. A plan may hold half a million: each points into the plan, which outlives
// the fetch, and makes its file names only when it is fetched.
// 32 bytes: the queue of a plan is as long as the plan.
struct Item {
    const Piece* piece = nullptr;
    const Track* track = nullptr;
    double time = 0;
    std::uint32_t index = 0;
    std::uint32_t number = 0;

    std::filesystem::path file(const std::filesystem::path& work, std::string_view ext) const {
        return piece_file(work, track->name, index, ext);
    }
};

// What every piece fetch of one plan shares.
struct Ctx {
    Ctx(common::url::Url address, std::filesystem::path folder)
        : stream_url(std::move(address)), work(std::move(folder)) {}
    core::http::Client client;
    core::http::HeaderMap headers;
    common::url::Url stream_url;
    std::filesystem::path work;
    std::shared_ptr<MediaObserver> observer;
    std::shared_ptr<Progress> progress;
    core::rt::CancelToken cancel;
    Pause pause;
    std::uint32_t attempts = 1;

    // How far the ranges of the server at this address are still trusted.
    core::http_source::RangeTrust& trust_of(const common::url::Url& address) {
        std::lock_guard lock(trust_mutex_);
        return trust_[address.origin()];
    }

  private:
    std::mutex trust_mutex_;
    std::map<std::string, core::http_source::RangeTrust> trust_;
};

// The piece fetched into its ".seg" file, tried again after a failure while the attempts last.
Task<std::expected<void, MediaError>> fetch_with_retry(Item item, std::shared_ptr<Ctx> ctx);

// Every track joined into "{name}.{container}" of the work folder. On a failure the tracks joined so far
// go; the pieces stay.
Task<std::expected<std::vector<ffmpeg::Input>, MediaError>> join_tracks(const resolve::StreamPlan& plan,
                                                                        const std::filesystem::path& work);

// The joined tracks made into the job's output (by ffmpeg when there is one), the work folder cleaned.
Task<std::expected<Outcome, MediaError>> finish(const resolve::StreamPlan& plan, const StreamJob& job,
                                                std::optional<std::filesystem::path> ffmpeg,
                                                std::vector<ffmpeg::Input> joined, MediaObserver& observer,
                                                core::rt::CancelToken cancel,
                                                std::shared_ptr<core::PlayHandle> play, Progress& progress);

// The blocking pool's answer, a failure of the pool task itself as an I/O error.
template <class F>
Task<std::expected<std::invoke_result_t<F>, MediaError>> on_pool(F f) {
    try {
        co_return co_await core::rt::blocking(std::move(f));
    } catch (const std::exception& e) {
        co_return std::unexpected(MediaError::io(std::make_error_code(std::errc::io_error)));
    }
}

}  // namespace jorv::media::engine
