#pragma once
// The route layer both front doors of the player share: one request, one reply. Data that is merely late
// is never an error: it waits, polling every 80 ms, until the bytes are on disk or the request stops.
#include <cstdint>
#include <memory>
#include <optional>

#include "common/async.hpp"
#include "core/play/routes.hpp"
#include "core/rt.hpp"

namespace jorv::core {
class Inner;
}

namespace jorv::core::play {

struct PlayRequest {
    Route route;
    std::optional<ByteRange> range;
    std::uint64_t position = 0;
    std::optional<std::uint64_t> limit;  // none: no limit
    rt::CancelToken stop;
};

common::Task<PlayReply> respond(std::shared_ptr<Inner> inner, PlayRequest request);

}  // namespace jorv::core::play
