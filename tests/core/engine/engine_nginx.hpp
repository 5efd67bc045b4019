#pragma once
// nginx for the engine's tests, with what the shared launcher cannot say: directives at the http level
// (connection caps) and an access log that shows each request's time and Range header.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/servers/launchers.hpp"

namespace jorv::core::testing {

class EngineNginx {
  public:
    struct Options {
        std::filesystem::path root;
        std::string http_extra;    // inside http { }
        std::string server_extra;  // inside server { }
    };

    // One logged request: when it ended (seconds since the epoch), its Range header ("-" when none),
    // the status and the body bytes sent.
    struct Logged {
        double at = 0;
        std::string range;
        int status = 0;
        std::uint64_t bytes = 0;
    };

    explicit EngineNginx(Options o) {
        const auto d = dir_.path().string();
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = testservers::free_port();
            std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                               "/nginx.pid;\nerror_log " + d + "/error.log warn;\n" +
                               "events { worker_connections 1024; }\nhttp {\n" +
                               "  log_format engine '$msec $http_range $status $body_bytes_sent';\n" +
                               "  access_log " + d + "/access.log engine;\n" + "  client_body_temp_path " +
                               d + "/body;\n  proxy_temp_path " + d + "/proxy;\n" + "  fastcgi_temp_path " +
                               d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n" + "  scgi_temp_path " +
                               d + "/scgi;\n  default_type application/octet-stream;\n" +
                               "  sendfile on;\n  keepalive_requests 100000;\n  " + o.http_extra + "\n" +
                               "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " +
                               o.root.string() + ";\n    " + o.server_extra + "\n  }\n}\n";
            testservers::write_file(dir_.path() / "nginx.conf", conf);
            process_.emplace(std::vector<std::string>{"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e",
                                                      d + "/error.log"},
                             dir_.path() / "stderr.log");
            if (testservers::wait_for_port(port_, *process_)) return;
            process_.reset();
        }
        throw std::runtime_error("nginx did not start");
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // Requests are logged when they end.
    std::vector<Logged> log() const {
        std::vector<Logged> out;
        std::ifstream in(dir_.path() / "access.log");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            Logged l;
            fields >> l.at >> l.range >> l.status >> l.bytes;
            if (fields) out.push_back(l);
        }
        return out;
    }

  private:
    testservers::TempDir dir_;
    std::uint16_t port_ = 0;
    std::optional<testservers::Process> process_;
};

}  // namespace jorv::core::testing
