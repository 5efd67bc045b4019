#pragma once
// A stranger on the port that a stale ipc.json names: it accepts connections, answers every line as the
// program would accept a token, and reports what it got. When the test runs as root it runs as another
// user (uid 65534); otherwise it runs as the test's user, and a prepared socket table that names uid
// 65534 as its owner is handed to the clients through their test hook.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/host/child.hpp"
#include "tests/servers/launchers.hpp"

namespace jorv::testing {

inline const char* const kSquatterScript = R"(
import select, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print("listening %d" % s.getsockname()[1], flush=True)
conns = []
while True:
    ready, _, _ = select.select([s, sys.stdin] + conns, [], [])
    for r in ready:
        if r is sys.stdin:
            if not sys.stdin.readline():
                print("end", flush=True)
                sys.exit(0)
        elif r is s:
            c, _ = s.accept()
            conns.append(c)
            print("accepted", flush=True)
        else:
            data = r.recv(65536)
            if not data:
                conns.remove(r)
                r.close()
                continue
            print("received " + data.hex(), flush=True)
            r.sendall(b'{"type":"auth","ok":true}\n')
)";

enum class Squatter { Foreign, Own };

class PortSquatter {
  public:
    // `dir` holds the prepared table when one is needed.
    PortSquatter(Squatter who, const std::filesystem::path& dir)
        : as_other_user_(who == Squatter::Foreign && ::geteuid() == 0),
          child_(argv(as_other_user_, kSquatterScript)) {
        auto first = child_.line(std::chrono::seconds(10));
        if (!first || first->rfind("listening ", 0) != 0)
            throw std::runtime_error("the squatter did not listen");
        port_ = static_cast<std::uint16_t>(std::stoi(first->substr(10)));
        if (who == Squatter::Foreign && !as_other_user_) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "   0: %08X:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534 0 "
                          "4242 1 0000000000000000 100 0 0 10 0\n",
                          static_cast<unsigned>(htonl(INADDR_LOOPBACK)), port_);
            testservers::write_file(dir / "net-tcp",
                                    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                                    "retrnsmt   uid  timeout inode\n" +
                                        std::string(line));
            ::setenv("JORV_TEST_EXTRA_NET_TABLES", (dir / "net-").c_str(), 1);
            hooked_ = true;
        }
    }
    ~PortSquatter() {
        if (hooked_) ::unsetenv("JORV_TEST_EXTRA_NET_TABLES");
    }

    std::uint16_t port() const { return port_; }
    // Which way the stranger was made, for the test's log.
    const char* variant() const {
        return as_other_user_ ? "a listener of uid 65534 (setpriv)"
               : hooked_      ? "a prepared socket table (hook)"
                              : "own";
    }

    // Ends it; what it saw: "accepted" and "received <hex>" lines.
    std::vector<std::string> finish() {
        child_.close_stdin();
        std::vector<std::string> seen;
        while (auto line = child_.line(std::chrono::seconds(10))) {
            if (*line == "end") return seen;
            seen.push_back(*line);
        }
        seen.push_back("(no end)");
        return seen;
    }

  private:
    static std::vector<std::string> argv(bool other_user, const char* script) {
        std::vector<std::string> a;
        if (other_user) a = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        a.insert(a.end(), {"/usr/bin/python3", "-c", script});
        return a;
    }

    bool as_other_user_;
    bool hooked_ = false;
    Child child_;
    std::uint16_t port_ = 0;
};

// An ipc.json left behind by a program that is gone, naming `port` and the process `pid`.
inline void write_stale_ipc(const std::filesystem::path& file, std::uint16_t port, pid_t pid,
                            const std::filesystem::path& exe) {
    testservers::write_file(file, nlohmann::json{{"port", port},
                                                 {"token", "secret-token-of-the-gone-program"},
                                                 {"pid", pid},
                                                 {"version", "9.9.9"},
                                                 {"exe", exe.string()}}
                                      .dump());
}

}  // namespace jorv::testing
