/*
 * Runs ffprobe and ffmpeg as child processes on a download's own server address and turns their
 * output into probe results, stream blocks and subtitle cues. tool_for gathers the address,
 * program and limits for both commands. play_remux registers a RemuxRun with the hub, then pump
 * feeds ffmpeg's stdout into that run's queue, while play_subtitles reads the run's subtitle files
 * by run number. Stream reads, queue sends and the probe's wait are raced against a timer or a
 * cancel token.
 */
#include "core/play/media.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/fmt.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/manager/inner.hpp"
#include "core/play/hub.hpp"
#include "core/play/remux.hpp"
#include "core/play/remux_run.hpp"
#include "core/play/server.hpp"

namespace jorv::core::play {
namespace {

using namespace std::chrono_literals;
using common::Task;

spdlog::logger& media_log() {
    return common::log::get("player");
}

// The download's secret reaches the tools' argv inside their input address; their error lines name it.
std::string without_token(std::string text, const std::string& token) {
    // An empty token would be found at every position, and the loop below would not end.
    if (token.empty()) return text;
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at))
        text.replace(at, token.size(), "…");
    return text;
}

struct Tool {
    std::string input;
    std::filesystem::path ffmpeg;
    std::vector<std::string> limits;  // what the tools may open, to go before the input
};

// The download's address for outside programs and the ffmpeg to run; the error texts the commands give.
std::expected<Tool, std::string> tool_for(const std::shared_ptr<Inner>& inner, std::uint64_t id) {
    auto info = play_urls(inner, id);
    if (!info) return std::unexpected(info.error());
    if (!info->external) return std::unexpected("this download cannot be played yet");
    auto ffmpeg = inner->ffmpeg_path(inner->settings());
    if (!ffmpeg) return std::unexpected("ffmpeg was not found");
    auto limits = remux::input_limits(*info->external, play::hub(*inner).server_port());
    if (!limits) return std::unexpected("this download cannot be played yet");
    return Tool{*info->external, *ffmpeg, std::move(*limits)};
}

// Whether this ffmpeg has the encoder the player's re-encoding uses; a listing that does not come in
// time counts as no.
Task<bool> can_encode_video(std::filesystem::path ffmpeg) {
    auto command = media_command(std::move(ffmpeg));
    command.args = {"-hide_banner", "-encoders"};
    command.err = proc::Output::Discard;
    auto child = proc::Child::spawn(co_await asio::this_coro::executor, std::move(command));
    if (!child) co_return false;
    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(scaled(10s));
    // Index 0 is the child's exit, index 1 the timer. When the timer wins, returning drops the
    // child, which kills it.
    auto ended = co_await common::race(child->wait(), limit.async_wait(common::use_tuple));
    co_return ended.index() == 0 &&
        common::utf8::lossy(std::get<0>(ended).out).find("libx264") != std::string::npos;
}

// Moves ffmpeg's output into the run's queue until it ends or the run is stopped, then records how it ended.
Task<void> pump(std::shared_ptr<Inner> inner, std::uint64_t id, proc::Child child,
                std::shared_ptr<RemuxRun> run) {
    for (;;) {
        auto got = co_await common::race(child.read_stdout(), run->cancel.wait());
        if (got.index() == 1) break;
        auto piece = std::get<0>(std::move(got));
        if (!piece || piece->empty()) break;
        RemuxRun::Block block(std::vector<unsigned char>(piece->begin(), piece->end()));
        // A full queue holds this send, and with it the next read, so a slow reader holds ffmpeg
        // back. The race lets a stopped run leave a queue that nobody empties.
        auto sent = co_await common::race(
            run->chunks.async_send(std::error_code{}, std::move(block), common::use_tuple),
            run->cancel.wait());
        if (sent.index() == 1 || std::get<0>(sent) != std::tuple<std::error_code>{}) break;
    }
    // Read before the kill: a run stopped on purpose can exit with failure too, and that must not
    // be recorded as an error.
    bool stopped = run->cancel.cancelled();
    if (stopped) child.kill();
    auto exit = co_await child.wait();
    if (!exit.success() && !stopped) {
        auto line = without_token(remux::last_error_line(exit.err), play::hub(*inner).secret(id));
        media_log().warn("player: ffmpeg for download {} stopped: {}", id, line);
        run->set_error(std::move(line));
    }
    // The end mark goes after the error, so a reader that meets it sees the final state.
    if (!run->chunks.try_send(std::error_code{}, RemuxRun::Block{}) && !run->cancel.cancelled())
        co_await common::race(run->chunks.async_send(std::error_code{}, RemuxRun::Block{}, common::use_tuple),
                              run->cancel.wait());
}

}  // namespace

proc::Command media_command(std::filesystem::path program) {
    proc::Command c;
    c.program = std::move(program);
    c.out = proc::Output::Collect;
    c.err = proc::Output::Collect;
    // A "no_proxy" that names the player's host would let a request past the player's server.
    c.unset_env = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
    return c;
}

common::Task<std::expected<PlayProbe, std::string>> play_probe(std::shared_ptr<Inner> inner,
                                                               std::uint64_t id) {
    auto tool = tool_for(inner, id);
    if (!tool) co_return std::unexpected(tool.error());
    auto command = media_command(tool->ffmpeg.parent_path() / "ffprobe");
    command.args = tool->limits;
    // The final order is the log level, the limits, the print options and the input last, so the
    // limits stand before the input they apply to.
    command.args.insert(command.args.begin(), {"-v", "error"});
    command.args.insert(command.args.end(),
                        {"-print_format", "json", "-show_format", "-show_streams", tool->input});
    auto closed = play::hub(*inner).closed_token(id);
    auto child = proc::Child::spawn(co_await asio::this_coro::executor, std::move(command));
    if (!child) co_return std::unexpected(child.error());
    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(scaled(60s));
    // The server holds reads until the bytes are on disk, so this wait needs a bound: index 0 is
    // the exit, 1 the time limit, 2 the session's closing.
    auto ended = co_await common::race(child->wait(), limit.async_wait(common::use_tuple), closed.wait());
    if (ended.index() == 1) co_return std::unexpected("the start of the file did not arrive in time");
    if (ended.index() == 2) co_return std::unexpected("the player closed");
    auto& exit = std::get<0>(ended);
    auto token = play::hub(*inner).secret(id);
    if (!exit.success())
        co_return std::unexpected(
            without_token(std::string(common::text::trim_white_space(common::utf8::lossy(exit.err))), token));
    nlohmann::json report;
    try {
        // Malformed JSON throws here and is turned into this function's error text.
        report = nlohmann::json::parse(exit.out);
    } catch (const nlohmann::json::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
    // Asked after the report has parsed, so a failed probe does not pay for a second process.
    bool encode = co_await can_encode_video(tool->ffmpeg);
    co_return remux::parse_probe(report, encode);
}

common::Task<std::expected<RemuxStart, std::string>> play_remux(std::shared_ptr<Inner> inner,
                                                                std::uint64_t id, RemuxRequest request) {
    auto& hub = play::hub(*inner);
    // The session may still close during the steps below; set_remux then cancels the new run.
    if (!hub.is_open(id)) co_return std::unexpected("the player closed");
    auto tool = tool_for(inner, id);
    if (!tool) co_return std::unexpected(tool.error());
    // The number goes into the file names, as in 7-3-2.vtt for download 7, run 3, stream 2, so a
    // replaced run that deletes its files cannot hit those of its successor.
    auto number = hub.next_run();
    auto folder = subtitle_folder(*inner);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::vector<std::pair<std::uint32_t, std::filesystem::path>> subtitles;
    for (auto stream : request.subtitle_streams)
        subtitles.emplace_back(stream, folder / fmt::format("{}-{}-{}.vtt", id, number, stream));
    auto command = media_command(tool->ffmpeg);
    command.args = tool->limits;
    std::ranges::move(remux::remux_args(tool->input, request, subtitles), std::back_inserter(command.args));
    // pump reads stdout piece by piece instead of having it collected; stderr stays collected for
    // the error line.
    command.out = proc::Output::Stream;
    command.collect_cap = 64 * 1024;
    auto ex = co_await asio::this_coro::executor;
    auto child = proc::Child::spawn(ex, std::move(command));
    if (!child) co_return std::unexpected("cannot start ffmpeg: " + child.error());
    // Made once ffmpeg has started, so a failed start leaves the current remux in place.
    auto run = std::make_shared<RemuxRun>(number, ex);
    // Filled before set_remux publishes the run, because play_subtitles reads this map without a
    // lock.
    for (auto& [stream, path] : subtitles) run->subtitle_files.emplace(stream, path);
    hub.set_remux(id, run);
    // The task takes over the child and shares the run, so both outlive this call.
    rt::spawn(pump(inner, id, std::move(*child), run));
    co_return RemuxStart{number, play_urls_for(*inner, id, fmt::format("remux/{}", number))};
}

SubtitleCues play_subtitles(const Inner& inner, std::uint64_t id, std::uint64_t run, std::uint32_t stream,
                            std::uint64_t from) {
    // The early returns give back from unchanged, so the caller can ask again from the same byte.
    SubtitleCues none{{}, from};
    std::filesystem::path path;
    {
        auto current = play::hub(inner).remux_of(id);
        if (!current || current->run != run) return none;
        auto it = current->subtitle_files.find(stream);
        if (it == current->subtitle_files.end()) return none;
        path = it->second;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(from))) return none;
    // ffmpeg may still be writing, so the tail can end inside a cue; complete_cues gets the
    // starting offset along with the bytes.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return none;
    return remux::complete_cues(bytes, from);
}

std::filesystem::path subtitle_folder(const Inner& inner) {
    return inner.data_dir() / "play";
}

void clear_subtitle_folder(const Inner& inner) {
    // A missing folder sets ec and the loop does not start. A failed removal sets it too, but a
    // successful increment clears it before the next test, so one entry that stays does not stop
    // the rest.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(subtitle_folder(inner), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        std::filesystem::remove(it->path(), ec);
}

}  // namespace jorv::core::play
