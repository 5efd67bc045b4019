// The kernel's socket tables as they are printed: the rows, and the ends written as host-order words.
#include "common/socket_table.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace jorv::common::socket_table;

TEST(SocketTable, RowsKeepTheirEndsStateAndOwner) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
        "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 2 1\n";
    auto read = rows(table);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].local, "0100007F:1F90");
    EXPECT_EQ((*read)[0].state, kListen);
    EXPECT_EQ((*read)[0].uid, 1000u);
    EXPECT_EQ((*read)[1].remote, "0100007F:1F90");
    EXPECT_EQ((*read)[1].uid, 65534u);

    // In turn: a row cut off before its uid, a state that is not hex, a negative uid. None has a
    // heading, so a reader that dropped the first line unseen would find no rows and wrongly
    // succeed.
    for (const char* bad : {"   0: 0100007F:C350 0100007F:1F90 01\n",
                            "   0: 0100007F:C350 0100007F:1F90 zz 0:0 00:0 0 1000 0 1 1\n",
                            "   0: 0100007F:C350 0100007F:1F90 01 0:0 00:0 0 -1 0 1 1\n"})
        EXPECT_FALSE(rows(bad)) << bad;
    auto empty = rows("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(SocketTable, EndsAreReadInNetworkOrder) {
    // Each 32-bit word of an address is printed in host order, here little-endian: 0100007F gives
    // 127, 0, 0, 1 and FFFF0000 gives 0, 0, ff, ff. The port is plain hex, 1F90 for 8080; 10000 is
    // 65536, one too many.
    struct Case {
        const char* text;
        Family family;
        std::optional<std::vector<unsigned char>> address;
        std::uint16_t port;
    } cases[] = {
        {"0100007F:1F90", Family::V4, std::vector<unsigned char>{127, 0, 0, 1}, 8080},
        {"0000000000000000FFFF00000100007F:C350", Family::V6,
         std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 50000},
        {"0000000000000000FFFF00000100007F:C350", Family::V4, std::nullopt, 0},
        {"0100007F:1F90", Family::V6, std::nullopt, 0},
        {"0100007G:1F90", Family::V4, std::nullopt, 0},
        {"0100007F:", Family::V4, std::nullopt, 0},
        {"0100007F:10000", Family::V4, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto end = end_of(c.text, c.family);
        ASSERT_EQ(end.has_value(), c.address.has_value());
        // The assertion above pairs the two optionals, so c.address has a value past this point.
        if (!end) continue;
        EXPECT_EQ(end->address, *c.address);
        EXPECT_EQ(end->port, c.port);
    }
}
