#include "core/play/peer_owner.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/socket_table.hpp"

namespace jorv::core::play {

namespace {

namespace table = common::socket_table;

// An end as the kernel wrote it; an IPv6 end counts only in its IPv4-mapped form.
std::optional<SocketEnd> end_of(std::string_view text, bool v6) {
    auto read = table::end_of(text, v6 ? table::Family::V6 : table::Family::V4);
    if (!read) return std::nullopt;
    SocketEnd end;
    end.port = read->port;
    const auto& bytes = read->address;
    if (v6) {
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // Not an IPv4 peer: it cannot be the end looked for, yet the table is readable.
        if (!std::equal(std::begin(mapped), std::end(mapped), bytes.begin())) return SocketEnd{{}, 0};
        std::copy(bytes.begin() + 12, bytes.end(), end.address.begin());
    } else {
        std::copy(bytes.begin(), bytes.end(), end.address.begin());
    }
    return end;
}

bool same(const SocketEnd& a, const SocketEnd& b) {
    return a.port == b.port && a.address == b.address;
}

}  // namespace

std::optional<std::vector<uid_t>> socket_owners(std::string_view text, bool v6, SocketEnd from,
                                                SocketEnd to) {
    auto rows = table::rows(text);
    if (!rows) return std::nullopt;
    std::vector<uid_t> owners;
    for (const auto& row : *rows) {
        auto local = end_of(row.local, v6);
        auto remote = end_of(row.remote, v6);
        if (!local || !remote) return std::nullopt;
        if (row.state != table::kTimeWait && same(*local, from) && same(*remote, to))
            owners.push_back(row.uid);
    }
    return owners;
}

bool socket_is_users(SocketEnd from, SocketEnd to, uid_t uid) {
    int found = 0;
    for (bool v6 : {false, true}) {
        auto text = table::read_table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        // A system without IPv6 has no such table, and no socket in it.
        if (!text) {
            if (v6 && text.error() == ENOENT) continue;
            return false;
        }
        auto owners = socket_owners(*text, v6, from, to);
        if (!owners) return false;
        for (auto owner : *owners) {
            if (owner != uid) return false;
            ++found;
        }
    }
    return found > 0;
}

}  // namespace jorv::core::play
