#include "app/selftest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/fs.hpp"
#include "common/utf8.hpp"

namespace jorv::app {
namespace {

namespace files = common::fs;

constexpr std::size_t kOrphanBytes = 65536;

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_NOFOLLOW: a link planted under the name must not redirect the write.
    auto fd = files::open_private(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (!fd) return std::unexpected(files::os_error_text(errno));
    if (int err = files::write_all(fd.get(), bytes)) return std::unexpected(files::os_error_text(err));
    if (fd.close() != 0) return std::unexpected(files::os_error_text(errno));
    return {};
}

}  // namespace

std::optional<std::string> selftest_value() {
    const char* v = std::getenv("JORV_SELFTEST");
    if (!v || !common::utf8::valid(v)) return std::nullopt;
    return std::string(v);
}

std::string selftest_folder(std::string_view value) {
    for (;;) {
        auto amp = value.find('&');
        auto item = value.substr(0, amp);
        if (item.starts_with("dir=")) return std::string(item.substr(4));
        if (amp == std::string_view::npos) return std::string(kSelftestDefaultFolder);
        value.remove_prefix(amp + 1);
    }
}

SelftestFolder prepare_selftest_folder(std::string_view folder) {
    SelftestFolder out{std::filesystem::path(folder), std::nullopt, std::nullopt};
    auto refuse = [&] {
        out.refused = "refused self-test folder " + std::string(folder);
        return out;
    };
    if (folder.empty() || !out.path.is_absolute()) return refuse();
    out.path = out.path.lexically_normal();
    if (!out.path.has_filename()) out.path = out.path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(out.path.parent_path(), ec);
    int made = ::mkdir(out.path.c_str(), 0700) == 0 ? 0 : errno;
    struct stat st {};
    if (::lstat(out.path.c_str(), &st) != 0) {
        out.failed = files::os_error_text(made && made != EEXIST ? made : errno);
        return out;
    }
    // Whoever else may write there could swap the files the self-test writes and reads back.
    if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return refuse();
    if (!S_ISDIR(st.st_mode)) out.failed = files::os_error_text(ENOTDIR);
    return out;
}

std::expected<std::filesystem::path, std::string> plant_orphan(std::string_view name) {
    auto value = selftest_value();
    if (!value) return std::unexpected(std::string("self-test only"));
    if (name.empty() || name.front() == '.' || name.find_first_of("/\\") != std::string_view::npos)
        return std::unexpected("bad name " + std::string(name));
    auto dir = prepare_selftest_folder(selftest_folder(*value));
    if (dir.refused) return std::unexpected(*dir.refused);
    if (dir.failed) return std::unexpected(*dir.failed);
    auto path = dir.path / (std::string(name) + ".jorvpart");
    if (auto w = write_file(path, std::string(kOrphanBytes, '\0')); !w) return std::unexpected(w.error());
    return path;
}

std::expected<std::filesystem::path, std::string> write_selftest_report(const std::filesystem::path& data_dir,
                                                                        const nlohmann::json& report) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto path = data_dir / "selftest.json";
    auto temp = data_dir / "selftest.json.part";
    if (auto w =
            write_file(temp, report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        !w) {
        std::filesystem::remove(temp, ec);
        return std::unexpected(w.error());
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        std::filesystem::remove(temp, ec);
        return std::unexpected(files::os_error_text(err));
    }
    return path;
}

}  // namespace jorv::app
