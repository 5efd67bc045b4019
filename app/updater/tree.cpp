/*
 * Decides whether the running copy may replace itself, unpacks a new version beside it and
 * exchanges the two trees. A caller gets the tree from self_updating_tree, gives its staging_of
 * path to unpack, and calls swap_in once that has succeeded. swap_in derives the staging path from
 * the tree again, so both steps must start from the same tree path. The archive must have been
 * verified before unpack sees it.
 */
#include "app/updater/tree.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/fs.hpp"

namespace jorv::app::updater {
namespace {

namespace fs = std::filesystem;

// A relative name of plain parts ("./" in front allowed); none for anything else.
std::optional<fs::path> safe_name(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    while (name.ends_with("/")) name.remove_suffix(1);
    // This runs after the "./" parts are gone, so ".//etc" arrives as "/etc" and is refused like
    // any absolute name.
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path out;
    for (const auto& part : fs::path(name)) {
        if (part == ".." || part == "." || part.empty()) return std::nullopt;
        out /= part;
    }
    return out;
}

// `total` is shared by all entries of one archive, so the limit holds for their sum and not for
// each file.
std::expected<void, std::string> write_entry(archive* a, const fs::path& target, mode_t mode,
                                             std::uint64_t& total, std::uint64_t max_bytes) {
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first. The mask
    // drops set-id bits and write access for others, and the owner can always read and write: 0777
    // becomes 0755, and 0444 becomes 0644.
    int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode & 0755) | 0600);
    if (fd < 0) return std::unexpected(target.filename().string() + ": " + common::fs::error_text(errno));
    // Closes the descriptor on each of the returns below; it points at the local `fd`, so it must
    // not leave this function.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK) return std::unexpected(std::string("the update archive is damaged"));
        // The bytes are counted before they are written, so the block that crosses the limit does
        // not reach the disk.
        total += size;
        if (total > max_bytes)
            return std::unexpected(std::string("the update archive is larger than allowed"));
        // Blocks carry their own offset, because a sparse file may skip ranges; writing at that
        // offset keeps the gaps.
        if (::pwrite(fd, buf, size, offset) != static_cast<ssize_t>(size))
            return std::unexpected(common::fs::error_text(errno));
    }
}

std::expected<void, std::string> unpack_into(const fs::path& archive_path, const fs::path& staging,
                                             std::uint64_t max_bytes) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected(std::string("the update archive cannot be read"));
    std::uint64_t total = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return std::unexpected(std::string("the update archive is damaged"));
        auto name = safe_name(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
        auto type = archive_entry_filetype(entry);
        // An archive made from "." starts with an entry for the folder itself. safe_name has
        // nothing left of "./" and gives none, so that entry is passed over here before the
        // refusal below.
        if (!name && type == AE_IFDIR && fs::path(archive_entry_pathname(entry)).lexically_normal() == ".")
            continue;
        // Links are refused along with devices and other special entries, so no later entry can be
        // written through a link that the archive itself brought.
        if (!name || (type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry))
            return std::unexpected(std::string("the update archive holds an entry that is not allowed"));
        auto target = staging / *name;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (type == AE_IFDIR) {
            fs::create_directories(target, ec);
            if (ec) return std::unexpected(ec.message());
            continue;
        }
        if (auto w = write_entry(a.get(), target, archive_entry_perm(entry), total, max_bytes); !w) return w;
    }
    if (!fs::is_regular_file(staging / "bin" / "jorv"))
        return std::unexpected(std::string("the update archive holds no program"));
    return {};
}

}  // namespace

std::optional<fs::path> self_updating_tree(const fs::path& program) {
    std::error_code ec;
    // Links are resolved first, so a program started through a link elsewhere is still judged by
    // the tree it really lies in.
    auto exe = fs::canonical(program, ec);
    if (ec || exe.parent_path().filename() != "bin") return std::nullopt;
    auto tree = exe.parent_path().parent_path();
    // The slash in the second test matters: "/usr/local/jorv" is refused, but "/usr2/jorv" is not.
    if (tree.string() == "/usr" || tree.string().starts_with("/usr/")) return std::nullopt;
    if (!fs::is_regular_file(tree / kSelfUpdateMarker, ec)) return std::nullopt;
    struct stat st {};
    if (::stat(tree.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
    // The parent folder must be writable too, since the staging and previous trees are made and
    // renamed there.
    if (::access(tree.c_str(), W_OK) != 0 || ::access(tree.parent_path().c_str(), W_OK) != 0)
        return std::nullopt;
    return tree;
}

fs::path staging_of(const fs::path& tree) {
    // "/opt/jorv" gives "/opt/jorv.staging". Lying in the same folder lets swap_in work by
    // renaming, without copying files.
    return tree.parent_path() / (tree.filename().string() + ".staging");
}

fs::path previous_of(const fs::path& tree) {
    return tree.parent_path() / (tree.filename().string() + ".previous");
}

std::expected<void, std::string> unpack(const fs::path& archive_path, const fs::path& staging,
                                        std::uint64_t max_bytes) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    // create_directory gives false for a folder that still exists, so remains that could not be
    // removed stop the update instead of mixing with the new files.
    if (!fs::create_directory(staging, ec))
        return std::unexpected("cannot make the staging folder: " + ec.message());
    ::chmod(staging.c_str(), 0755);
    auto r = unpack_into(archive_path, staging, max_bytes);
    if (!r) fs::remove_all(staging, ec);
    return r;
}

std::expected<void, std::string> swap_in(const fs::path& tree) {
    auto staging = staging_of(tree);
    // Both paths must exist for an exchange. There is no moment at which the tree's path is
    // missing, and on failure both trees stay where they were.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) != 0)
        return std::unexpected("cannot put the new version in place: " + common::fs::error_text(errno));
    std::error_code ec;
    auto previous = previous_of(tree);
    // After the exchange the staging path holds the old tree. An earlier previous tree has to go
    // first, as a rename cannot replace a filled folder. Errors are ignored because the new
    // version is already in place.
    fs::remove_all(previous, ec);
    fs::rename(staging, previous, ec);
    return {};
}

}  // namespace jorv::app::updater
