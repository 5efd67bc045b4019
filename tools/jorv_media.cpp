// jorv-media: a stream address read as the probe and the stream download read it, for developers and
// scripted checks.
//
//   jorv-media resolve URL [--header 'Name: value']...
//   jorv-media plan URL [--variant ID] [--audio ID] [--audio-only] [--header 'Name: value']...
//
// `resolve` prints the stream's description on one line as the probe writes it ("kind", "variants",
// "audio", "duration", "encrypted", "live"). `plan` prints the download plan as one JSON object: "label",
// "duration", "encrypted", "live", "tracks"; each track "name", "container" (ts, mp4, webm, aac, mp3),
// "bandwidth", "codecs", "pieces"; each piece "url", "range" (null, or [first, last] with last null for an
// open range), "duration", "init". Both exit 0; a failure prints the error's display text on stderr and
// exits 1.
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "core/net/http.hpp"
#include "core/rt.hpp"
#include "media/resolve.hpp"
#include "tools/cli.hpp"

namespace {

using namespace jorv;
using common::Task;

struct Options {
    std::string command;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> variant;
    std::optional<std::string> audio;
    bool audio_only = false;
};

constexpr const char* kUsage =
    "jorv-media resolve|plan URL [--variant ID] [--audio ID] [--audio-only] [--header 'Name: value']...";

Options parse_args(int argc, char** argv) {
    Options o;
    tools::Args args(argc, argv, kUsage);
    while (auto a = args.next()) {
        if (*a == "--header") {
            std::string h = args.value();
            auto colon = h.find(':');
            if (colon == std::string::npos) args.fail("--header takes 'Name: value'");
            o.headers.emplace_back(std::string(core::http::trim(std::string_view(h).substr(0, colon))),
                                   std::string(core::http::trim(std::string_view(h).substr(colon + 1))));
        } else if (*a == "--variant") {
            o.variant = args.value();
        } else if (*a == "--audio") {
            o.audio = args.value();
        } else if (*a == "--audio-only") {
            o.audio_only = true;
        } else if (a->starts_with("-")) {
            args.fail("unknown option " + std::string(*a));
        } else if (o.command.empty()) {
            o.command = *a;
        } else {
            args.operand(*a);
        }
    }
    if (o.command != "resolve" && o.command != "plan") args.fail("the command is resolve or plan");
    if (o.command == "resolve" && (o.variant || o.audio || o.audio_only))
        args.fail("--variant, --audio and --audio-only belong to plan");
    o.url = args.url();
    return o;
}

nlohmann::ordered_json optional_json(const auto& v) {
    if (!v) return nullptr;
    return *v;
}

nlohmann::ordered_json piece_json(const media::Piece& p) {
    nlohmann::ordered_json piece;
    piece["url"] = p.url.href();
    if (p.range)
        piece["range"] = nlohmann::ordered_json::array({p.range->start, optional_json(p.range->end)});
    else
        piece["range"] = nullptr;
    piece["duration"] = optional_json(p.duration);
    piece["init"] = p.init;
    return piece;
}

// The plan as one JSON object, written a piece at a time: a plan of half a million pieces would
// otherwise be held twice more, as a JSON tree and as its text.
void write_plan(std::ostream& out, const media::resolve::StreamPlan& plan) {
    nlohmann::ordered_json head;
    head["label"] = plan.label;
    head["duration"] = optional_json(plan.duration);
    head["encrypted"] = plan.encrypted;
    head["live"] = plan.live;
    auto text = head.dump();
    text.pop_back();
    out << text << R"(,"tracks":[)";
    for (std::size_t t = 0; t < plan.tracks.size(); ++t) {
        const auto& track = plan.tracks[t];
        nlohmann::ordered_json about;
        about["name"] = track.name;
        about["container"] = media::container_name(track.container);
        about["bandwidth"] = optional_json(track.bandwidth);
        about["codecs"] = optional_json(track.codecs);
        text = about.dump();
        text.pop_back();
        out << (t == 0 ? "" : ",") << text << R"(,"pieces":[)";
        for (std::size_t i = 0; i < track.pieces.size(); ++i)
            out << (i == 0 ? "" : ",") << piece_json(track.pieces[i]).dump();
        out << "]}";
    }
    out << "]}";
}

Task<int> run(Options o) {
    core::http::ClientBuilder builder;
    auto client = builder.build();
    if (!client) {
        std::cerr << client.error() << "\n";
        co_return 1;
    }
    core::http::HeaderMap headers;
    for (auto& [name, value] : o.headers) headers.set(name, value);
    if (o.command == "resolve") {
        // Named first: g++ 12 destroys a braced temporary in a co_await expression twice.
        media::resolve::Request request{o.url, headers};
        auto info = co_await media::resolve::resolve_url(*client, std::move(request));
        if (!info) {
            std::cerr << info.error().display() << "\n";
            co_return 1;
        }
        std::cout << common::json::write(*info) << std::endl;
        co_return 0;
    }
    auto plan =
        co_await media::resolve::plan_streams(*client, o.url, headers, o.variant, o.audio, o.audio_only);
    if (!plan) {
        std::cerr << plan.error().display() << "\n";
        co_return 1;
    }
    write_plan(std::cout, *plan);
    std::cout << std::endl;
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    core::http::init_tls();
    Options options = parse_args(argc, argv);
    auto runtime = core::rt::Runtime::create(1, 1);
    int rc = 1;
    try {
        rc = core::rt::block_on(*runtime, run(std::move(options)));
    } catch (const std::exception& e) {
        std::cerr << "internal error: " << e.what() << "\n";
    }
    runtime->shutdown();
    return rc;
}
