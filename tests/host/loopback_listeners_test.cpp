// Reading the kernel's socket tables for the listeners that would take a connection to 127.0.0.1.
#include "host/loopback_listeners.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <string>

#include <gtest/gtest.h>

#include "common/fs.hpp"

namespace jorv::host {
namespace {

// Lines as a little-endian kernel prints them (addresses are 32-bit words in host order).
const std::string kHeader4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string kHeader6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode\n";

std::string v4(const std::string& local, const std::string& state, const std::string& uid) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " + uid +
           "        0 31337 1 0000000000000000 100 0 0 10 0\n";
}
std::string v6(const std::string& local, const std::string& state, const std::string& uid) {
    return "   0: " + local + " 00000000000000000000000000000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000 " + uid +
           "        0 31338 1 0000000000000000 100 0 0 10 0\n";
}

using Owners = std::vector<uid_t>;

struct Case {
    const char* name;
    TableFamily family;
    std::string table;
    // An empty list means the table was read and nobody matches; nullopt means a line could not be
    // read, so no answer can be given.
    std::optional<Owners> owners;  // at port 8080 (1F90)
};

TEST(LoopbackListeners, FindsTheOwnersOfWhatWouldTakeTheConnection) {
    static_assert(std::endian::native == std::endian::little, "the lines below are a little-endian kernel's");
    const std::vector<Case> cases = {
        {"own uid on 127.0.0.1", TableFamily::V4, kHeader4 + v4("0100007F:1F90", "0A", "1000"), Owners{1000}},
        {"other uid on 0.0.0.0", TableFamily::V4, kHeader4 + v4("00000000:1F90", "0A", "65534"),
         Owners{65534}},
        {"other uid on ::", TableFamily::V6,
         kHeader6 + v6("00000000000000000000000000000000:1F90", "0A", "65534"), Owners{65534}},
        {"other uid on ::ffff:127.0.0.1", TableFamily::V6,
         kHeader6 + v6("0000000000000000FFFF00000100007F:1F90", "0A", "65534"), Owners{65534}},
        {"other uid on ::ffff:0.0.0.0", TableFamily::V6,
         kHeader6 + v6("0000000000000000FFFF000000000000:1F90", "0A", "65534"), Owners{65534}},
        {"a different port", TableFamily::V4,
         kHeader4 + v4("0100007F:1F91", "0A", "65534") + v4("0100007F:901F", "0A", "65534"), Owners{}},
        {"addresses a connection to 127.0.0.1 never reaches", TableFamily::V4,
         kHeader4 + v4("0200007F:1F90", "0A", "65534") + v4("0101A8C0:1F90", "0A", "65534"), Owners{}},
        {"::1 and a global address", TableFamily::V6,
         kHeader6 + v6("00000000000000000000000001000000:1F90", "0A", "65534") +
             v6("B80D0120000000000000000001000000:1F90", "0A", "65534"),
         Owners{}},
        {"connections and closing sockets, not listening", TableFamily::V4,
         kHeader4 + v4("0100007F:1F90", "01", "65534") + v4("0100007F:1F90", "06", "65534") +
             v4("00000000:1F90", "07", "65534") + v4("0100007F:1F90", "02", "65534"),
         Owners{}},
        {"every owner of a shared port", TableFamily::V4,
         kHeader4 + v4("0100007F:1F90", "0A", "1000") + v4("00000000:1F90", "0A", "0"), Owners{1000, 0}},
        {"lower-case hex and no header", TableFamily::V4, v4("0100007f:1f90", "0a", "1000"), Owners{1000}},
        {"an empty table", TableFamily::V6, "", Owners{}},
        {"a cut line", TableFamily::V4, kHeader4 + "   0: 0100007F:1F90 00000000:0000 0A\n", std::nullopt},
        {"an address that is not hex", TableFamily::V4, kHeader4 + v4("01000G7F:1F90", "0A", "1000"),
         std::nullopt},
        {"a port that is not hex", TableFamily::V4, kHeader4 + v4("0100007F:1F9Z", "0A", "1000"),
         std::nullopt},
        {"an IPv4 address in the IPv6 table", TableFamily::V6, kHeader6 + v4("0100007F:1F90", "0A", "1000"),
         std::nullopt},
        {"a uid that is not a number", TableFamily::V4, kHeader4 + v4("0100007F:1F90", "0A", "-1"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all of them share the one expectation below.
        SCOPED_TRACE(c.name);
        // The optionals are compared whole, so an unreadable table cannot pass for one without
        // listeners, nor the other way round.
        EXPECT_EQ(loopback_listener_uids(c.table, c.family, 8080), c.owners);
    }
}

// The kernel's own tables, with a listener of this test's.
TEST(LoopbackListeners, SeesTheTestsOwnListenerInTheKernelsTables) {
    common::fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    // The port stays zero, so bind picks a free one and the test cannot collide with a service
    // already running; getsockname then reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t size = sizeof a;
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &size), 0);
    const auto port = ntohs(a.sin_port);
    EXPECT_FALSE(only_uid_listens(port, ::geteuid()));  // bound, not listening: nobody takes it
    ASSERT_EQ(::listen(fd.get(), 4), 0);
    EXPECT_TRUE(only_uid_listens(port, ::geteuid()));
    // The same listener with another uid: the answer must depend on the owner, not merely on
    // somebody listening.
    EXPECT_FALSE(only_uid_listens(port, ::geteuid() + 1));
    // Closing the socket ends the listening. With no listener left the answer must be false,
    // though no other uid listens there either.
    fd.reset();
    EXPECT_FALSE(only_uid_listens(port, ::geteuid()));
}

}  // namespace
}  // namespace jorv::host
