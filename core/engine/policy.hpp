#pragma once
// What a download does around single engine runs: where stored progress is picked up, and how often
// and how a run starts over when the server's file changed or ranged requests were refused. The
// download manager and jorv-get both follow it, each with its own engine host.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/engine/engine.hpp"
#include "core/model.hpp"

namespace jorv::core::engine {

// Stored progress that can be picked up: the record is resumable, its part file is there, and the
// rows describe the whole file (or, size unknown, are one open-ended range from byte 0). None means
// starting over.
std::optional<ResumeState> resume_point(const DownloadRecord& rec, std::span<const StoredSegment> rows);

// The file a run finished and moved to its name while its completion was never recorded (the program
// was killed in between): the record's part file is gone, its rows hold every byte of the known size,
// and a regular file of exactly that size is at the record's name, which the part file was named after.
// None when any of that is missing, and for an empty file, whose rows cannot tell.
std::optional<std::filesystem::path> placed_file(const DownloadRecord& rec,
                                                 std::span<const StoredSegment> rows);

// What every engine host writes into the record when the first response names the file: its
// validators and size, and the part file `part`, with no bytes counted yet.
void take_first_response(DownloadRecord& rec, const FirstResponse& first, const std::filesystem::path& part);
// A checkpoint's figures: the bytes written, and the total once it is known.
void take_checkpoint(DownloadRecord& rec, std::optional<std::uint64_t> total, const SegTable& table);

// The restart rule after a run: a changed file starts over from byte 0 (the second time on one
// connection), refused ranges go on one connection; at most three restarts per fetch.
class Restarts {
  public:
    static constexpr std::uint32_t kMax = 3;

    // Whether to run again after `out`; on a restart the log line is written to `live` and the
    // single-connection switch may turn on. A restart past the limit turns `out` into Failed.
    bool again(RunOutcome& out, Live& live);

    bool single() const { return single_; }
    std::uint32_t count() const { return count_; }

  private:
    std::uint32_t count_ = 0;
    bool single_ = false;
};

// Runs the engine until an outcome stands: Completed, Paused or Failed. The same source and host
// serve every attempt; an attempt after a restart starts at byte 0.
Task<RunOutcome> run_with_restarts(std::shared_ptr<Source> source, std::shared_ptr<EngineHost> host,
                                   std::shared_ptr<Live> live, std::uint64_t id, RunOptions options,
                                   std::optional<ResumeState> resume);

}  // namespace jorv::core::engine
