#include "app/selftest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/fs.hpp"
#include "common/utf8.hpp"

namespace jorv::app {
namespace {

namespace fs = common::fs;

constexpr std::size_t kOrphanBytes = 65536;

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_NOFOLLOW: a link planted under the name must not redirect the write.
    auto fd = fs::open_private(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (!fd) return std::unexpected(fs::os_error_text(errno));
    if (int err = fs::write_all(fd.get(), bytes)) return std::unexpected(fs::os_error_text(err));
    if (fd.close() != 0) return std::unexpected(fs::os_error_text(errno));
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
        if (item.size() > 4 && item.starts_with("dir=")) return std::string(item.substr(4));
        if (amp == std::string_view::npos) return std::string(kSelftestDefaultFolder);
        value.remove_prefix(amp + 1);
    }
}

std::expected<std::filesystem::path, std::string> prepare_selftest_folder(std::string_view folder) {
    std::filesystem::path dir(folder);
    auto refused = [&] { return std::unexpected("refused self-test folder " + std::string(folder)); };
    if (folder.empty() || !dir.is_absolute()) return refused();
    dir = dir.lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(fs::os_error_text(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fs::os_error_text(errno));
    if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return refused();
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fs::os_error_text(ENOTDIR));
    return dir;
}

std::expected<std::filesystem::path, std::string> plant_orphan(std::string_view name) {
    auto value = selftest_value();
    if (!value) return std::unexpected(std::string("self-test only"));
    if (name.empty() || name.front() == '.' || name.find_first_of("/\\") != std::string_view::npos)
        return std::unexpected("bad name " + std::string(name));
    auto dir = prepare_selftest_folder(selftest_folder(*value));
    if (!dir) return std::unexpected(dir.error());
    auto path = *dir / (std::string(name) + ".jorvpart");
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
        return std::unexpected(fs::os_error_text(err));
    }
    return path;
}

}  // namespace jorv::app
