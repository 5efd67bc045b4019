#include "host/loopback_listeners.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/socket_table.hpp"

namespace jorv::host {

namespace {

namespace table = common::socket_table;

// Needs 4 bytes for V4 and 16 for V6, because the comparisons run over the arrays without testing
// the length.
bool takes_loopback(const std::vector<unsigned char>& a, TableFamily family) {
    if (family == TableFamily::V4) {
        static constexpr std::array<unsigned char, 4> any{0, 0, 0, 0}, loopback{127, 0, 0, 1};
        return std::equal(a.begin(), a.end(), any.begin()) ||
               std::equal(a.begin(), a.end(), loopback.begin());
    }
    // "::", and the IPv4-mapped forms of 127.0.0.1 and of the IPv4 wildcard.
    static constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::all_of(a.begin(), a.end(), [](unsigned char b) { return b == 0; })) return true;
    // "::1" ends here, since its bytes 10 and 11 are 0 and not 0xff: a listener there gets no
    // connection made to 127.0.0.1.
    if (!std::equal(mapped.begin(), mapped.end(), a.begin())) return false;
    return (a[12] == 127 && a[13] == 0 && a[14] == 0 && a[15] == 1) ||
           (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
}

// Whether the listeners of one table are all `uid`'s; `found` counts them. A missing IPv6 table means
// the system has no IPv6, so nothing can listen there.
bool table_is_own(const std::string& path, TableFamily family, std::uint16_t port, uid_t uid, int& found) {
    auto text = table::read_table(path);
    if (!text) return family == TableFamily::V6 && text.error() == ENOENT;
    auto uids = loopback_listener_uids(*text, family, port);
    if (!uids) return false;
    for (auto owner : *uids) {
        // The first foreign owner settles the answer, so `found` may then be a partial count. An
        // empty list passes and leaves `found` as it was.
        if (owner != uid) return false;
        ++found;
    }
    return true;
}

}  // namespace

std::optional<std::vector<uid_t>> loopback_listener_uids(std::string_view text, TableFamily family,
                                                         std::uint16_t port) {
    auto rows = table::rows(text);
    if (!rows) return std::nullopt;
    std::vector<uid_t> owners;
    for (const auto& row : *rows) {
        auto local =
            table::end_of(row.local, family == TableFamily::V4 ? table::Family::V4 : table::Family::V6);
        // The unread row could be the foreign listener, so it spoils the whole table instead of
        // being skipped.
        if (!local) return std::nullopt;
        if (row.state == table::kListen && local->port == port && takes_loopback(local->address, family))
            owners.push_back(row.uid);
    }
    return owners;
}

bool only_uid_listens(std::uint16_t port, uid_t uid) {
    int found = 0;
    std::string v4 = "/proc/net/tcp", v6 = "/proc/net/tcp6";
    if (!table_is_own(v4, TableFamily::V4, port, uid, found) ||
        !table_is_own(v6, TableFamily::V6, port, uid, found))
        return false;
#ifdef JORV_TEST_HOOKS
    // Tests that cannot listen as another user add a prepared table: "<prefix>tcp" and "<prefix>tcp6".
    if (const char* extra = std::getenv("JORV_TEST_EXTRA_NET_TABLES"); extra && *extra) {
        if (!table_is_own(std::string(extra) + "tcp", TableFamily::V4, port, uid, found) ||
            !table_is_own(std::string(extra) + "tcp6", TableFamily::V6, port, uid, found))
            return false;
    }
#endif
    // Two readable tables without a listener at the port pass both checks above with `found` at 0,
    // which must still give false.
    return found > 0;
}

}  // namespace jorv::host
