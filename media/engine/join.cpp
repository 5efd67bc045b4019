// The join: each track's pieces appended in order into one file of the work folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fmt.hpp"
#include "common/fs.hpp"
#include "media/engine/parts.hpp"

namespace jorv::media::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kJoinBuffer = 1024 * 1024;

struct JoinFailure {
    std::error_code error;
    bool writing = false;  // the joined file, not a piece, failed
};

std::unexpected<JoinFailure> join_failed(bool writing) {
    return std::unexpected(JoinFailure{std::error_code(errno, std::system_category()), writing});
}

// The piece's bytes appended to `dst`; false with errno set on a failure, `writing` telling which side.
bool append_piece(int src, int dst, std::vector<char>& buffer, std::uint64_t& written, bool& writing) {
    for (;;) {
        auto n = ::read(src, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t off = 0; off < n;) {
            auto w = ::write(dst, buffer.data() + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                writing = true;
                return false;
            }
            off += w;
        }
        written += static_cast<std::uint64_t>(n);
    }
}

MediaError join_error(const JoinFailure& failure) {
    if (failure.writing) {
        auto said = common::fs::error_text(failure.error.value());
        return MediaError::other("cannot write to disk: " + said)
            .with_kind(core::file_error_kind(failure.error.value()), {{"detail", said}});
    }
    return MediaError::io(failure.error);
}

// The track's pieces appended in order to `out`; the bytes written.
std::expected<std::uint64_t, JoinFailure> join_into(const fs::path& work, const Track& track,
                                                    const fs::path& out) {
    common::fs::Fd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!dst) return join_failed(true);
    std::vector<char> buffer(kJoinBuffer);
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < track.pieces.size(); ++i) {
        common::fs::Fd src(::open(piece_file(work, track.name, i).c_str(), O_RDONLY | O_CLOEXEC));
        if (!src) return join_failed(false);
        bool writing = false;
        if (!append_piece(src.get(), dst.get(), buffer, written, writing)) return join_failed(writing);
    }
    if (::close(dst.release()) != 0) return join_failed(true);
    return written;
}

}  // namespace

std::expected<std::uint64_t, std::error_code> join_track(const fs::path& work, const Track& track,
                                                         const fs::path& out) {
    auto joined = join_into(work, track, out);
    if (!joined) return std::unexpected(joined.error().error);
    return *joined;
}

Task<std::expected<std::vector<ffmpeg::Input>, MediaError>> join_tracks(const resolve::StreamPlan& plan,
                                                                        const fs::path& work) {
    std::vector<ffmpeg::Input> joined;
    for (const auto& t : plan.tracks) {
        auto path = work / fmt::format("{}.{}", t.name, container_name(t.container));
        auto join = [work, track = &t, path] { return join_into(work, *track, path); };
        auto done = co_await on_pool(join);
        if (!done || !*done) {
            // The next run joins every track again: what this one joined goes now rather than keep a
            // full disk full until then. The pieces stay.
            std::error_code ignored;
            fs::remove(path, ignored);
            for (const auto& j : joined) fs::remove(j.path, ignored);
            if (!done) co_return std::unexpected(done.error());
            co_return std::unexpected(join_error(done->error()));
        }
        joined.push_back({path, t.container});
    }
    co_return joined;
}

}  // namespace jorv::media::engine
