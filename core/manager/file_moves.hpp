#pragma once
// Moving a download's finished file or its partial data to another place so that a kill at any moment
// leaves the record naming one whole file: the move is noted in the store first, the data is placed (a
// rename, or across volumes a copy under a temporary name renamed into place), the record is stored,
// and only then does the source go. The next start settles what a killed move left.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/platform.hpp"

namespace jorv::core {
class Store;
}

namespace jorv::core::moves {

struct Intent {
    std::uint64_t id = 0;
    std::filesystem::path from, to;
    bool finished = false;     // the finished file itself, else the part file or work folder
    std::string folder, name;  // the record's folder and name once moved

    bool operator==(const Intent&) const = default;
};

// The moves under way, kept in the store; false when the note could not reach the database, and then
// nothing may be moved.
bool begin(Store& store, const Intent& intent);
void end(Store& store, std::uint64_t id);
std::vector<Intent> under_way(Store& store);

// A file or a work folder to its new place; the source stays when it was copied. Something already at
// the new place is replaced only with Replace::Yes, else the move fails.
std::expected<platform::Placed, Failure> place(const std::filesystem::path& from,
                                               const std::filesystem::path& to, platform::Replace replace);
void drop_source(const std::filesystem::path& from, const std::filesystem::path& to);

// The download was deleted while it moved: the delete took the old place's files, and a part at the new
// one is no one's. A finished file stays, as the user's.
void drop_orphan(const Intent& intent);

// After a kill: removes the temporary copy and whichever side the record does not name (a finished file at
// the new place only when it is a whole copy of the one named: anything else there is the user's), treats
// a gone download as drop_orphan does, and points the record (`rec`, null when the download is gone) at
// the new place when only the rename got done. True when the record changed.
bool settle(const Intent& intent, DownloadRecord* rec);

}  // namespace jorv::core::moves
