/*
 * Stores a download's bytes at given offsets, either in a file on disk or in a growing vector.
 * Both writers take an explicit offset for each write and share no write position, so ranges may
 * arrive in any order and from several connections. FilePart leaves concurrent writes to the
 * kernel, while MemoryPart puts its own mutex around its bytes. System call errors pass through
 * file_failure, which turns the error number into the Failure that callers see.
 */
#include "core/engine/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "common/fs.hpp"

namespace jorv::core::engine {

std::expected<std::shared_ptr<FilePart>, Failure> FilePart::open(const std::filesystem::path& path,
                                                                 std::optional<std::uint64_t> size,
                                                                 bool truncate) {
    const auto& native = path.native();
    // The C call below would stop at the NUL and open a shorter name than the one asked for.
    if (native.find('\0') != std::string::npos)
        return std::unexpected(Failure::words("file name contained an unexpected NUL byte"));
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(Failure(file_error_kind(ec.value()), ec.message()));
    }
    // O_NOFOLLOW: a link planted at the part file's path must not redirect the download's bytes.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
    int fd = common::fs::retry([&] { return ::open(native.c_str(), flags, 0666); });
    if (fd < 0) return std::unexpected(file_failure(errno));
    auto part = std::make_shared<FilePart>(fd);
    if (size) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(file_failure(errno));
        // A file that already has the right size is left as it is. Otherwise ftruncate cuts it or
        // extends it with zeros, so a fresh file of 1000 wanted bytes reports 1000 before the
        // first write.
        if (static_cast<std::uint64_t>(st.st_size) != *size) {
            // Checked before the cast to off_t, which is signed and could not hold a larger value.
            if (*size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
                return std::unexpected(Failure::words("the file size is too large"));
            }
            int rc = common::fs::retry([&] { return ::ftruncate(fd, static_cast<off_t>(*size)); });
            if (rc != 0) return std::unexpected(file_failure(errno));
        }
    }
    return part;
}

FilePart::~FilePart() = default;

std::expected<void, Failure> FilePart::write_at(std::uint64_t offset, std::span<const std::byte> data) {
    while (!data.empty()) {
        // pwrite may take only part of the data, so the loop goes on with the rest: if 60 of 100
        // bytes at offset 4096 are written, the next pass writes 40 at 4156. After a failure, the
        // earlier passes' bytes stay in the file.
        auto n = common::fs::retry(
            [&] { return ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset)); });
        if (n < 0) return std::unexpected(file_failure(errno));
        // Without this, a call that makes no progress would repeat forever.
        if (n == 0) return std::unexpected(Failure::words("failed to write whole buffer"));
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<PartWriter::Piped, Failure> FilePart::write_from_pipe(std::uint64_t offset, int pipe_fd,
                                                                    std::size_t n) {
    std::size_t moved = 0;
    while (moved < n) {
        // Worked out afresh from moved on each pass; splice uses this offset and leaves the file's
        // own position alone.
        auto at = static_cast<loff_t>(offset + moved);
        // Non-blocking on the pipe's side only: a pipe that holds less than it should fails instead of
        // waiting for a writer that is this process.
        auto r = common::fs::retry([&] {
            return ::splice(pipe_fd, nullptr, fd_.get(), &at, n - moved, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        });
        if (r > 0) {
            moved += static_cast<std::size_t>(r);
            continue;
        }
        // Bytes that have left the pipe must be counted for the caller, so a stop after some
        // progress returns the short count and drops the error. A refusal or a failure is
        // therefore reported only while moved is 0, and the caller can copy the same bytes from
        // the same offset without a gap.
        if (moved > 0) break;
        if (r == 0) return std::unexpected(Failure::words("failed to write whole buffer"));
        // A file system that splice cannot write into (some FUSE ones) takes the bytes the ordinary way.
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return Piped{0, true};
        return std::unexpected(file_failure(errno));
    }
    return Piped{moved, false};
}

std::expected<void, Failure> FilePart::flush() {
    int rc = common::fs::retry([&] { return ::fdatasync(fd_.get()); });
    if (rc != 0) return std::unexpected(file_failure(errno));
    return {};
}

std::expected<void, Failure> FilePart::close() {
    // The descriptor is released first so that fd_ no longer holds it when the part is destroyed.
    // There is no retry: on Linux the descriptor is gone even when close reports an error, and its
    // number may already belong to another file.
    if (::close(fd_.release()) != 0) return std::unexpected(file_failure(errno));
    return {};
}

void FilePart::start_writeback() {
#ifdef __linux__
    // Without this, a checkpoint's fdatasync finds seconds of data still dirty and holds up the writers
    // (dirty-page throttling) while it pushes them out at once. Errors are left to the next flush.
    (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

// The length of the file, including any range that open reserved and nobody has written yet, so it
// does not measure progress.
std::expected<std::uint64_t, Failure> FilePart::size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(file_failure(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::shared_ptr<PartWriter>, Failure> open_part_file(const std::filesystem::path& path,
                                                                   std::optional<std::uint64_t> size,
                                                                   bool truncate) {
    auto part = FilePart::open(path, size, truncate);
    if (!part) return std::unexpected(part.error());
    return std::shared_ptr<PartWriter>(std::move(*part));
}

std::expected<void, Failure> MemoryPart::write_at(std::uint64_t offset, std::span<const std::byte> data) {
    std::lock_guard lock(mutex_);
    auto end = offset + data.size();
    // The first test catches a sum that wrapped: offset 2^64 - 4 with 8 bytes gives an end of 4.
    if (end < offset || end > bytes_.max_size())
        return std::unexpected(Failure::words("the file size is too large"));
    try {
        // Grows only, filling a gap before offset with zeros. Running out of memory here leaves
        // the earlier bytes unchanged, as nothing has been copied yet.
        if (bytes_.size() < end) bytes_.resize(static_cast<std::size_t>(end));
    } catch (const std::bad_alloc&) {
        return std::unexpected(Failure::words("out of memory"));
    }
    std::memcpy(bytes_.data() + offset, data.data(), data.size());
    return {};
}

std::expected<void, Failure> MemoryPart::flush() {
    std::lock_guard lock(mutex_);
    ++flushes_;
    return {};
}

std::expected<std::uint64_t, Failure> MemoryPart::size() const {
    std::lock_guard lock(mutex_);
    return bytes_.size();
}

// Returns a copy made under the lock, so later writes do not show in it.
std::vector<std::byte> MemoryPart::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::uint64_t MemoryPart::flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
}

PartOpener MemoryPart::opener() {
    // The captured pointer keeps the part alive as long as the opener. shared_from_this needs the
    // part to be owned by a shared_ptr already and throws otherwise.
    return [self = shared_from_this()](const std::filesystem::path&, std::optional<std::uint64_t> size,
                                       bool truncate) -> std::expected<std::shared_ptr<PartWriter>, Failure> {
        std::lock_guard lock(self->mutex_);
        // Clearing comes before the resize, so a truncated part comes out all zeros; without
        // truncate, the bytes that fit the new size are kept.
        if (truncate) self->bytes_.clear();
        if (size) {
            if (*size > self->bytes_.max_size())
                return std::unexpected(Failure::words("the file size is too large"));
            try {
                self->bytes_.resize(static_cast<std::size_t>(*size));
            } catch (const std::bad_alloc&) {
                return std::unexpected(Failure::words("out of memory"));
            }
        }
        return std::shared_ptr<PartWriter>(self);
    };
}

Failure file_failure(int err) {
    return Failure(file_error_kind(err), common::fs::error_text(err));
}

}  // namespace jorv::core::engine
