#pragma once
// Where a run's bytes go. The engine writes through this seam so that other writers (streams, a
// player's buffer, tests) can stand in for the part file on disk.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "core/failure.hpp"

namespace jorv::core::engine {

// Many connections write at once, each into its own range. The engine calls write_at with the segment
// table's lock held: an implementation takes no lock but a leaf one of its own and never calls back
// into the engine, a host or a store.
class PartWriter {
  public:
    virtual ~PartWriter() = default;
    // Writes all of `data` at `offset`.
    virtual std::expected<void, Failure> write_at(std::uint64_t offset, std::span<const std::byte> data) = 0;
    struct Piped {
        std::size_t bytes = 0;  // moved from the front of the pipe
        bool refused = false;   // this writer cannot take a pipe's bytes; nothing moved
    };
    // Moves up to `n` bytes that wait in the pipe `pipe_fd` to `offset` without copying them through
    // this process. Fewer when the move stopped short: the next call tells why.
    virtual std::expected<Piped, Failure> write_from_pipe(std::uint64_t /*offset*/, int /*pipe_fd*/,
                                                          std::size_t /*n*/) {
        return Piped{0, true};
    }
    // Makes everything written so far durable. Called while writes go on.
    virtual std::expected<void, Failure> flush() = 0;
    // Starts moving what was written so far towards the disk without waiting, so that the next flush
    // has little left to do. Only a hint: flush alone makes the bytes durable.
    virtual void start_writeback() {}
    // The size in bytes.
    virtual std::expected<std::uint64_t, Failure> size() const = 0;
};

// Opens the part at `path`: emptied when `truncate`, sized to `size` when given. Blocking.
using PartOpener = std::function<std::expected<std::shared_ptr<PartWriter>, Failure>(
    const std::filesystem::path& path, std::optional<std::uint64_t> size, bool truncate)>;

// The part file on disk.
class FilePart : public PartWriter {
  public:
    // Creates the folders and the file as needed.
    static std::expected<std::shared_ptr<FilePart>, Failure> open(const std::filesystem::path& path,
                                                                  std::optional<std::uint64_t> size,
                                                                  bool truncate);
    explicit FilePart(int fd) : fd_(fd) {}
    ~FilePart() override;
    FilePart(const FilePart&) = delete;
    FilePart& operator=(const FilePart&) = delete;

    std::expected<void, Failure> write_at(std::uint64_t offset, std::span<const std::byte> data) override;
    std::expected<Piped, Failure> write_from_pipe(std::uint64_t offset, int pipe_fd, std::size_t n) override;
    std::expected<void, Failure> flush() override;
    void start_writeback() override;
    std::expected<std::uint64_t, Failure> size() const override;
    // Closes the file, with the error a file system that writes back late tells only then.
    std::expected<void, Failure> close();

  private:
    common::fs::Fd fd_;
};

// The opener of part files on disk, the engine's default.
std::expected<std::shared_ptr<PartWriter>, Failure> open_part_file(const std::filesystem::path& path,
                                                                   std::optional<std::uint64_t> size,
                                                                   bool truncate);

// A writer's failure from the error number it met: the C library's text of it, and its kind (a full disk,
// a refused write).
Failure file_failure(int err);

// A part held in memory; every run opened through its opener writes into the same bytes.
class MemoryPart : public PartWriter, public std::enable_shared_from_this<MemoryPart> {
  public:
    std::expected<void, Failure> write_at(std::uint64_t offset, std::span<const std::byte> data) override;
    std::expected<void, Failure> flush() override;
    std::expected<std::uint64_t, Failure> size() const override;

    std::vector<std::byte> bytes() const;
    std::uint64_t flushes() const;
    PartOpener opener();

  private:
    mutable std::mutex mutex_;  // a leaf lock
    std::vector<std::byte> bytes_;
    std::uint64_t flushes_ = 0;
};

}  // namespace jorv::core::engine
