/*
 * Settles which host program and extension folder the browser integration uses, then installs the
 * integration away from the caller's thread. The path functions only look at the disk, except that
 * a host program in a personal folder is first copied to the data folder. The thread function
 * takes no paths and works on the shared engine object alone.
 */
#include "app/integration_setup.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "core/manager/inner.hpp"
#include "core/relay/integration.hpp"
#include "core/views.hpp"

namespace jorv::app {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() {
    return common::log::get("jorv");
}

// Compares whole path components, so "/home/u/Documents2" is not inside "/home/u/Documents". The
// test is on the text of the paths, and symbolic links are not followed.
bool inside(const fs::path& path, const fs::path& folder) {
    auto p = path.lexically_normal();
    auto f = folder.lexically_normal();
    auto [fe, pe] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
    return fe == f.end();
}

// A file that cannot be sized makes the answer false, so a missing copy counts as different and
// gets created. If both fail, the two error sizes are equal and ec decides.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<fs::path> host_program_path(const fs::path& exe_folder, const fs::path& data_dir) {
    if (exe_folder.empty()) return std::nullopt;
    auto candidate = exe_folder / "jorv-host";
    std::error_code ec;
    if (!fs::exists(candidate, ec)) {
        log().warn("{} not found next to the app", candidate.string());
        return std::nullopt;
    }
    const char* home_env = std::getenv("HOME");
    fs::path home = home_env ? home_env : "";
    bool movable = false;
    // Without HOME there is no personal folder to compare with, and the program's own path is
    // used.
    if (home_env) {
        for (const char* name : {"Documents", "Desktop", "Downloads"})
            movable = movable || inside(candidate, home / name);
    }
    if (!movable) return candidate;
    // A program run from a personal folder may be moved or deleted; the browsers keep a copy's path.
    auto target = data_dir / "bin" / "jorv-host";
    if (same_bytes(candidate, target)) return target;
    fs::create_directories(target.parent_path(), ec);
    auto fresh = target;
    fresh += ".new";
    fs::copy_file(candidate, fresh, fs::copy_options::overwrite_existing, ec);
    // The copy gets its mode and takes the final name only once it is complete, so a failed copy
    // leaves an earlier target untouched.
    if (!ec) {
        ::chmod(fresh.c_str(), 0755);
        fs::rename(fresh, target, ec);
    }
    return target;
}

// Looks for the manifest and not just the folder, so an empty extension folder does not win over
// the development build.
std::optional<fs::path> extension_folder(const fs::path& resources, const fs::path& development) {
    std::error_code ec;
    if (!resources.empty() && fs::exists(resources / "extension" / "chromium" / "manifest.json", ec))
        return resources / "extension";
    if (!development.empty() && fs::exists(development / "chromium" / "manifest.json", ec))
        return development;
    return std::nullopt;
}

void start_integration_thread(std::shared_ptr<core::Inner> inner,
                              std::chrono::steady_clock::time_point started) {
    // The captures are copies: the detached thread outlives this call, and its shared pointer
    // keeps the engine object alive until the work ends.
    auto work = [inner, started] {
        core::integration::sync_extension(*inner);
        (void)core::integration::install_integration(*inner);
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        log().debug("startup: integration done at {} ms", ms.count());
    };
    try {
        std::thread t(work);
        // The name is set before detach, as the thread object gives up its handle there.
        pthread_setname_np(t.native_handle(), "integration");
        t.detach();
    } catch (const std::system_error& e) {
        // The thread received its own copy of the work, so the original can still be run here.
        log().warn("cannot start the integration thread ({}); installing now", e.what());
        work();
    }
}

}  // namespace jorv::app
