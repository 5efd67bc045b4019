#pragma once
// Who would take a TCP connection to 127.0.0.1 at a port, as the kernel's socket tables tell: a port
// that ipc.json names may have been taken over by another user since the program that wrote it ended.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace jorv::host {

enum class TableFamily { V4, V6 };

// The owners of the listening entries of one table's text (/proc/net/tcp or /proc/net/tcp6) that would
// take a connection to 127.0.0.1 at `port`; none when a line of the table cannot be read.
std::optional<std::vector<uid_t>> loopback_listener_uids(std::string_view table, TableFamily family,
                                                         std::uint16_t port);

// True only when something listens for 127.0.0.1 at `port` and every such listener belongs to `uid`;
// false as well when the tables cannot be read.
bool only_uid_listens(std::uint16_t port, uid_t uid);

}  // namespace jorv::host
