#include "core/manager/file_moves.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/store/store.hpp"

namespace jorv::core::moves {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKey = "moves_in_flight";

// Paths are the file system's bytes, which need not be UTF-8: stored as hex.
std::string hex_of(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string bytes_of(const std::string& hex) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
    return out;
}

nlohmann::json to_json(const Intent& i) {
    return {{"id", i.id},
            {"from", hex_of(i.from.native())},
            {"to", hex_of(i.to.native())},
            {"finished", i.finished},
            {"folder", hex_of(i.folder)},
            {"name", hex_of(i.name)}};
}

std::vector<Intent> read(Store& store) {
    std::vector<Intent> out;
    auto text = store.get_kv(kKey);
    if (!text) return out;
    auto list = nlohmann::json::parse(*text, nullptr, false);
    if (!list.is_array()) return out;
    for (const auto& j : list) {
        try {
            out.push_back(Intent{j.at("id").get<std::uint64_t>(), bytes_of(j.at("from").get<std::string>()),
                                 bytes_of(j.at("to").get<std::string>()), j.at("finished").get<bool>(),
                                 bytes_of(j.at("folder").get<std::string>()),
                                 bytes_of(j.at("name").get<std::string>())});
        } catch (const nlohmann::json::exception&) {
            continue;  // an entry an older version wrote in another shape: nothing of it can be settled
        }
    }
    return out;
}

bool write(Store& store, const std::vector<Intent>& list) {
    auto j = nlohmann::json::array();
    for (const auto& i : list) j.push_back(to_json(i));
    return store.set_kv(kKey, j.dump());
}

// One read-modify-write of the list at a time.
std::mutex& list_mutex() {
    static std::mutex m;
    return m;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Whether `copy` holds the bytes of `file`: then it is the move's own copy, whatever put it there.
bool same_bytes(const fs::path& file, const fs::path& copy) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || !fs::is_regular_file(fs::symlink_status(copy, ec)) || fs::file_size(copy, ec) != size || ec)
        return false;
    std::ifstream a(file, std::ios::binary), b(copy, std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    while (a && b) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin()))
            return false;
    }
    return a.eof() && b.eof();
}

// The data at the new place when the record still names the old one. A part there is the move's; a
// finished file only when it is a whole copy of the one the record names, since anything else is the
// user's (a move never replaces one unasked).
void drop_copy(const Intent& intent) {
    if (!intent.finished || same_bytes(intent.from, intent.to)) remove_tree(intent.to);
}

bool names(const Intent& intent, const DownloadRecord& rec, const fs::path& p) {
    if (intent.finished) return fs::path(rec.save_dir) / rec.file_name == p;
    return rec.temp_path && fs::path(*rec.temp_path) == p;
}

}  // namespace

bool begin(Store& store, const Intent& intent) {
    std::lock_guard lock(list_mutex());
    auto list = read(store);
    std::erase_if(list, [&](const Intent& i) { return i.id == intent.id; });
    list.push_back(intent);
    return write(store, list);
}

void end(Store& store, std::uint64_t id) {
    std::lock_guard lock(list_mutex());
    auto list = read(store);
    auto before = list.size();
    std::erase_if(list, [&](const Intent& i) { return i.id == id; });
    if (list.size() != before) write(store, list);
}

std::vector<Intent> under_way(Store& store) {
    std::lock_guard lock(list_mutex());
    return read(store);
}

std::expected<platform::Placed, Failure> place(const fs::path& from, const fs::path& to,
                                               platform::Replace replace) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(from, ec))) return platform::place_file(from, to, replace);
    auto failed = [](const std::error_code& e) {
        return std::unexpected(Failure(file_error_kind(e.value()), e.message()));
    };
    if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
    if (ec) return failed(ec);
    auto rename_into = [replace](const fs::path& a, const fs::path& b) -> std::error_code {
        if (replace == platform::Replace::No)
            return {platform::rename_no_replace(a, b), std::generic_category()};
        std::error_code e;
        fs::rename(a, b, e);
        return e;
    };
    ec = rename_into(from, to);
    if (!ec) return platform::Placed::Renamed;
    if (ec != std::errc::cross_device_link) return failed(ec);
    // A work folder on another volume: copied whole under a temporary name, then renamed into place.
    auto temp = platform::copy_temp_of(to);
    remove_tree(temp);
    ec.clear();
    fs::copy(from, temp, fs::copy_options::recursive, ec);
    if (!ec) ec = rename_into(temp, to);
    if (ec) {
        remove_tree(temp);
        return failed(ec);
    }
    return platform::Placed::Copied;
}

void drop_source(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(from, ec)))
        remove_tree(from);
    else
        platform::remove_moved_source(from, to);
}

void drop_orphan(const Intent& intent) {
    if (!intent.finished) remove_tree(intent.to);
}

bool settle(const Intent& intent, DownloadRecord* rec) {
    remove_tree(platform::copy_temp_of(intent.to));
    if (intent.from == intent.to) return false;
    if (!rec) {
        drop_orphan(intent);
        return false;
    }
    if (names(intent, *rec, intent.to)) {
        if (present(intent.from)) drop_source(intent.from, intent.to);
        return false;
    }
    if (!names(intent, *rec, intent.from)) return false;
    if (present(intent.from)) {
        drop_copy(intent);
        return false;
    }
    if (!present(intent.to)) return false;
    // Renamed, and killed before the record was stored: the record follows its data.
    rec->save_dir = intent.folder;
    rec->file_name = intent.name;
    if (!intent.finished) rec->temp_path = intent.to.string();
    return true;
}

}  // namespace jorv::core::moves
