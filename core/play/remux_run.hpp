#pragma once
// One running remux as the player side sees it: its number, the bounded queue of ffmpeg's output
// blocks, its failure line and the subtitle files it writes, which go when the last holder lets go.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "core/rt.hpp"

namespace jorv::core {

struct RemuxRun {
    static constexpr std::size_t kQueueBlocks = 24;
    static constexpr std::size_t kBlockBytes = 256 * 1024;
    static constexpr std::size_t kReplyBytes = 2 * 1024 * 1024;

    // A block, or the end of the output (an empty optional): closing a channel would drop what waits.
    using Block = std::optional<std::vector<unsigned char>>;
    using Queue = common::ConcurrentChannel<void(std::error_code, Block)>;

    RemuxRun(std::uint64_t number, asio::any_io_executor ex) : run(number), chunks(ex, kQueueBlocks) {}
    ~RemuxRun();
    RemuxRun(const RemuxRun&) = delete;
    RemuxRun& operator=(const RemuxRun&) = delete;

    void set_error(std::string text) {
        std::lock_guard lock(mutex);
        if (!error) error = std::move(text);
    }
    std::optional<std::string> failure() const {
        std::lock_guard lock(mutex);
        return error;
    }

    rt::CancelToken cancel;
    std::map<std::uint32_t, std::filesystem::path> subtitle_files;
    std::uint64_t run = 0;
    Queue chunks;
    // One reader at a time: a one-slot channel holding the permit.
    common::ConcurrentChannel<void(std::error_code, bool)> reading{chunks.get_executor(), 1};
    bool ended = false;  // the end block was taken; guarded by the reading permit

    mutable std::mutex mutex;
    std::optional<std::string> error;
};

}  // namespace jorv::core
