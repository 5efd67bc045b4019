/*
 * Reads the program's own switches, leaves the other arguments to parse_args, and later turns the
 * resulting launch record into downloads. add_from_args offers each address for confirmation or
 * adds it directly, depending on the silent and queue flags, and reports failures as toasts.
 */
#include "app/program_args.hpp"

#include <cstdlib>

#include "app/desktop.hpp"
#include "app/i18n.hpp"
#include "core/manager/inner.hpp"

namespace jorv::app {

std::expected<ProgramArgs, std::string> parse_program_args(const std::vector<std::string>& args,
                                                           bool test_switches) {
    ProgramArgs out;
    out.test_build = test_switches;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--report-uninstall") {
            out.report_uninstall = true;
        } else if (a == "--headless") {
            out.headless = true;
        } else if (a == "--http-bridge" || a == "--pages" || a == "--locales" || a == "--test-services") {
            // "--http-bridge" shares this branch only for its value; it is accepted in every
            // build.
            if (a != "--http-bridge" && !test_switches)
                return std::unexpected(a + " is a switch of the test builds only");
            // The next argument is taken whatever it looks like, even another switch.
            if (i + 1 >= args.size()) return std::unexpected(a + " needs a value");
            (a == "--pages"           ? out.pages_dir
             : a == "--locales"       ? out.locales_dir
             : a == "--test-services" ? out.test_services
                                      : out.http_bridge) = args[++i];
        } else {
            // The program's switches are removed before parse_args pairs switches with values:
            // "--dir --headless /x" turns headless on and leaves "--dir /x".
            rest.push_back(a);
        }
    }
    // Checked after the loop so that the two switches may come in either order.
    if (out.http_bridge && !out.headless)
        return std::unexpected(std::string("--http-bridge needs --headless"));
    out.launch = parse_args(rest);
    return out;
}

std::optional<std::filesystem::path> app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and HOME decides
    // instead.
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "com.jorv.app";
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / ".local/share/com.jorv.app";
}

void add_from_args(core::Inner& inner, const LaunchArgs& args, core::PendingSource source) {
    // Name, folder and referer belong to the whole launch, so each address gets the same ones;
    // empty values count as not given.
    for (const auto& url : args.urls) {
        core::AddRequest req;
        req.url = url;
        if (args.name && !args.name->empty()) req.file_name = args.name;
        if (args.dir && !args.dir->empty()) req.save_dir = args.dir;
        if (args.referer && !args.referer->empty()) req.referer = args.referer;
        if (args.queue) req.queue_id = "main";
        req.start_now = !args.queue;
        std::optional<core::Failure> error;
        // Queueing skips the offer just as silent does, but with start_now false the download is
        // added without being started here.
        if (args.silent || args.queue) {
            if (auto r = inner.add(req); !r) error = r.error();
        } else if (auto r = inner.pending().offer(req, source, std::nullopt, false); !r) {
            error = r.error();
        }
        // One failed address is reported and the loop goes on to the next.
        if (error)
            inner.emit(core::CoreEvent{core::CoreEvent::Toast{
                "error", i18n::fill(i18n::tr("Cannot add {url}: {error}"),
                                    {{"url", url}, {"error", failure_words(*error)}})}});
    }
    // Comes after the additions, so downloads queued by this same launch are already in "main"; it
    // also runs when no address was given.
    if (args.start_queue) inner.start_queue("main");
}

}  // namespace jorv::app
