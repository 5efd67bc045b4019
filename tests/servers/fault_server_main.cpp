// jorv-fault-server ROUTES.json: the fault server as a program, for checks that drive built programs.
// Prints "port N" once it listens on 127.0.0.1 and serves until SIGTERM, SIGINT or the end of stdin.
//
// ROUTES.json maps paths to routes; every key is optional:
//   {"/file": {"content": "...", "contentFile": "data.bin", "etag": "\"v1\"", "lastModified": "...",
//              "contentType": "...", "headers": [["Name", "value"]], "ranges": true,
//              "acceptRangesHeader": true, "ifRange": true, "rangeShift": 0, "shiftEnd": false,
//              "rangeForm": "labelled" | "unlabelled" | "multipart", "chunked": false,
//              "sendLength": true, "closeAfter": 100, "stallAfter": 100,
//              "redirect": [302, "/elsewhere"],
//              "script": [{"status": 503, "headers": [["Retry-After", "1"]], "body": ""}],
//              "versions": [{"content": "...", "etag": "...", "lastModified": "..."}],
//              "login": {"scheme": "basic" | "digest", "user": "u", "password": "p", "realm": "r",
//                        "algorithm": "MD5", "qop": "auth", "nonce": "...", "opaque": "..."}}}
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/servers/fault_server.hpp"

using namespace jorv::testservers;
using nlohmann::json;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Headers headers_of(const json& j) {
    Headers h;
    for (const auto& pair : j) h.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    return h;
}

std::optional<std::string> opt_string(const json& j, const char* key) {
    if (!j.contains(key) || j[key].is_null()) return std::nullopt;
    return j[key].get<std::string>();
}

Route route_of(const json& j) {
    Route r;
    if (j.contains("content")) r.content = j["content"].get<std::string>();
    if (j.contains("contentFile")) r.content = read_file(j["contentFile"].get<std::string>());
    r.etag = opt_string(j, "etag");
    r.last_modified = opt_string(j, "lastModified");
    if (j.contains("contentType")) r.content_type = j["contentType"].get<std::string>();
    if (j.contains("headers")) r.extra_headers = headers_of(j["headers"]);
    r.ranges = j.value("ranges", true);
    r.accept_ranges_header = j.value("acceptRangesHeader", true);
    r.if_range = j.value("ifRange", true);
    r.range_shift = j.value("rangeShift", std::int64_t{0});
    r.shift_end = j.value("shiftEnd", false);
    if (auto form = j.value("rangeForm", std::string()); form == "unlabelled")
        r.range_form = Route::RangeForm::Unlabelled;
    else if (form == "multipart")
        r.range_form = Route::RangeForm::Multipart;
    r.chunked = j.value("chunked", false);
    r.send_length = j.value("sendLength", true);
    if (j.contains("closeAfter")) r.close_after = j["closeAfter"].get<std::size_t>();
    if (j.contains("stallAfter")) r.stall_after = j["stallAfter"].get<std::size_t>();
    if (j.contains("redirect"))
        r.redirect = std::pair{j["redirect"].at(0).get<int>(), j["redirect"].at(1).get<std::string>()};
    if (j.contains("script"))
        for (const auto& s : j["script"])
            r.script.push_back(Reply{s.value("status", 200),
                                     s.contains("headers") ? headers_of(s["headers"]) : Headers{},
                                     s.value("body", std::string())});
    if (j.contains("versions"))
        for (const auto& v : j["versions"])
            r.versions.push_back(FileVersion{v.value("content", std::string()), opt_string(v, "etag"),
                                             opt_string(v, "lastModified")});
    if (j.contains("login")) {
        const auto& l = j["login"];
        Login login;
        login.scheme = l.value("scheme", std::string("basic")) == "digest" ? Login::Scheme::Digest
                                                                           : Login::Scheme::Basic;
        login.user = l.value("user", std::string());
        login.password = l.value("password", std::string());
        login.realm = l.value("realm", login.realm);
        login.algorithm = l.value("algorithm", login.algorithm);
        if (l.contains("qop")) login.qop = opt_string(l, "qop");
        login.nonce = l.value("nonce", login.nonce);
        login.opaque = opt_string(l, "opaque");
        r.login = login;
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: jorv-fault-server ROUTES.json\n";
        return 1;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's thread starts

    FaultServer server;
    try {
        auto routes = json::parse(read_file(argv[1]));
        for (auto it = routes.begin(); it != routes.end(); ++it) server.route(it.key(), route_of(it.value()));
    } catch (const std::exception& e) {
        std::cerr << "jorv-fault-server: " << e.what() << "\n";
        return 1;
    }
    std::cout << "port " << server.port() << std::endl;

    // Ends on a signal or when stdin closes (the parent went away).
    std::thread watcher([] {
        char buf[256];
        while (::read(0, buf, sizeof buf) > 0) {
        }
        ::kill(::getpid(), SIGTERM);
    });
    watcher.detach();
    int sig = 0;
    sigwait(&signals, &sig);
    return 0;
}
