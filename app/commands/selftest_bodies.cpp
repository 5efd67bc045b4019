// The self-test's commands: a script for another window, a planted leftover part file, the report and the
// self-test's folder.
#include "app/commands/bodies.hpp"
#include "app/selftest.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "core/manager/inner.hpp"

namespace jorv::app::commands {
namespace {

Answer path_answer(const std::filesystem::path& p) {
    return nlohmann::json(common::utf8::lossy(p.string())).dump();
}

}  // namespace

void bind_selftest_bodies(Dispatcher& d, Evaluate evaluate) {
    d.bind<cmd::selftest_eval>([evaluate](Ctx&, Text label, Text js) -> Answer {
        if (!selftest_value()) return std::unexpected(core::Failure::words("self-test only"));
        if (!evaluate || !evaluate(label, js)) return std::unexpected(core::Failure::words("no such window"));
        return null_answer();
    });
    d.bind<cmd::selftest_report>([](Ctx& ctx, JsonValue report) -> Answer {
        auto written = write_selftest_report(ctx.env.inner->data_dir(), report);
        if (!written) return std::unexpected(core::Failure::words(written.error()));
        return path_answer(*written);
    });
    d.bind<cmd::selftest_plant_orphan>([](Ctx&, Text name) -> Answer {
        auto planted = plant_orphan(name);
        if (!planted) return std::unexpected(core::Failure::words(planted.error()));
        return path_answer(*planted);
    });
    // The one reading of the folder: the page writes where the shell looked, or not at all.
    d.bind<cmd::selftest_folder>([](Ctx&) -> Answer {
        auto value = selftest_value();
        if (!value) return std::unexpected(core::Failure::words("self-test only"));
        auto dir = prepare_selftest_folder(selftest_folder(*value));
        if (dir.refused) return std::unexpected(core::Failure::words(*dir.refused));
        return path_answer(dir.path);
    });
}

}  // namespace jorv::app::commands
