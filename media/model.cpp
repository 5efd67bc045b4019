/*
 * Recognises a segment's container from its extension and stores piece addresses compactly.
 * Building a PieceUrl cuts the address after the last slash of its path, looks the front part up
 * among the folders already stored, and appends what is new to the character blocks of a Book. The
 * object holds a shared pointer to that Book and an index into it, and the getters put the parts
 * together again. The Book comes from the innermost Scope open on the thread; Scopes nest, so they
 * must close in reverse order, on the thread that opened them.
 */
#include "media/model.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"

namespace jorv::media {

std::string_view container_name(Container c) {
    switch (c) {
        case Container::Ts:
            return "ts";
        case Container::Mp4:
            return "mp4";
        case Container::WebM:
            return "webm";
        case Container::Adts:
            return "aac";
        case Container::Mp3:
            return "mp3";
    }
    return "ts";
}

// Only the path is searched, so a query cannot mislead it: "/a/seg1.M4S?f=x.ts" is lowered to
// "m4s" and gives Mp4. With a dot in a folder name, "/v1.2/seg" yields "2/seg", which matches
// nothing and falls to Ts.
Container from_segment_url(const common::url::Url& url) {
    auto path = common::text::ascii_lower(url.pathname());
    auto dot = path.rfind('.');
    if (dot == std::string::npos) return Container::Ts;
    std::string_view ext = std::string_view(path).substr(dot + 1);
    if (ext.size() == 4) {
        if (ext == "adts") return Container::Adts;
        if (ext == "cmfv" || ext == "cmfa" || ext == "fmp4") return Container::Mp4;
        if (ext == "webm") return Container::WebM;
    } else if (ext.size() == 3) {
        if (ext == "aac") return Container::Adts;
        if (ext == "mp3") return Container::Mp3;
        if (ext == "mp4" || ext == "m4s" || ext == "m4a" || ext == "m4v") return Container::Mp4;
    }
    return Container::Ts;
}

namespace {

// Where the shared part of an address ends: after the last "/" of its path, or where the path begins.
std::size_t folder_end(const common::url::Url& url) {
    const auto& href = url.href();
    auto path = url.pathname();
    // This subtraction needs pathname() to be a view into the very text href() returns. With a
    // path "/a/b.ts" that begins at 12, the last slash is at 2 within it, so the folder ends at
    // 15; a slash in the query is not counted.
    auto path_at = static_cast<std::size_t>(path.data() - href.data());
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path_at : path_at + slash + 1;
}

// Where a getter's view into the address's text begins.
std::uint32_t offset_in(std::string_view whole, std::string_view part) {
    return static_cast<std::uint32_t>(part.data() - whole.data());
}

}  // namespace

// The texts live in blocks that never move, so that a view into them stays good while the table lives.
struct PieceUrl::Book {
    struct Folder {
        std::string_view text;  // up to and with the last "/" of the path
        std::uint32_t path_at = 0;
        std::uint32_t host_at = 0, host_size = 0;
    };
    struct Address {
        const char* rest;
        std::uint32_t size;
        std::uint32_t folder;
    };

    // Copies `text` into the blocks: new ones of `block` bytes, or the text's own size when it is longer.
    std::string_view keep(std::string_view text, std::size_t block) {
        // A text that does not fit leaves the tail of the current block unused. With 10 bytes left
        // and a text of 40, a new block is opened and those 10 are given up, yet still counted in
        // block_bytes. An empty text never opens a block.
        if (text.size() > left) {
            auto size = std::max(block, text.size());
            blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
            next = blocks.back().get();
            left = size;
            block_bytes += size;
        }
        std::copy(text.begin(), text.end(), next);
        std::string_view kept(next, text.size());
        next += text.size();
        left -= text.size();
        return kept;
    }

    std::vector<std::unique_ptr<char[]>> blocks;
    char* next = nullptr;
    std::size_t left = 0;
    std::size_t block_bytes = 0;
    std::vector<Folder> folders;
    std::vector<Address> addresses;
};

struct PieceUrl::Scope::State {
    static constexpr std::size_t kBlock = 64 * 1024;
    std::shared_ptr<Book> book = std::make_shared<Book>();
    // Where each folder's text is, while the pieces are made; not kept with them.
    std::unordered_map<std::string_view, std::uint32_t> folders;
    std::uint32_t last = UINT32_MAX;
};

namespace {

thread_local PieceUrl::Scope* current_scope = nullptr;

}  // namespace

PieceUrl::Scope::Scope() : state_(std::make_unique<State>()), outer_(current_scope) {
    current_scope = this;
}

PieceUrl::Scope::~Scope() {
    current_scope = outer_;
    // No more addresses come from this scope, so the spare room of the grown lists is given back.
    // Pieces refer to the lists by index and the texts stay in their blocks, so the lists may
    // move.
    state_->book->addresses.shrink_to_fit();
    state_->book->folders.shrink_to_fit();
}

PieceUrl::PieceUrl(const common::url::Url& url) {
    std::string_view text = url.href();
    auto end = folder_end(url);
    auto folder_text = text.substr(0, end);
    auto* state = current_scope ? current_scope->state_.get() : nullptr;
    // An index has 32 bits, so a full table is replaced by a fresh one. Earlier pieces keep the
    // old table alive themselves; the map must be emptied because its keys are views into the old
    // table's blocks and its numbers count the old folders.
    if (state && state->book->addresses.size() >= UINT32_MAX) {
        state->book = std::make_shared<Book>();
        state->folders.clear();
        state->last = UINT32_MAX;
    }
    auto book = state ? state->book : std::make_shared<Book>();
    // A lone address gets a block of exactly its own length, which the folder and the rest then
    // fill with a single allocation.
    auto block = state ? Scope::State::kBlock : text.size();

    // The pieces of one playlist nearly always share the folder of the one before.
    std::uint32_t folder = UINT32_MAX;
    if (state) {
        if (state->last < book->folders.size() && book->folders[state->last].text == folder_text) {
            folder = state->last;
        } else if (auto it = state->folders.find(folder_text); it != state->folders.end()) {
            folder = it->second;
        }
    }
    if (folder == UINT32_MAX) {
        auto kept = book->keep(folder_text, block);
        folder = static_cast<std::uint32_t>(book->folders.size());
        auto host = url.hostname();
        Book::Folder made;
        made.text = kept;
        made.path_at = offset_in(text, url.pathname());
        made.host_at = offset_in(text, host);
        made.host_size = static_cast<std::uint32_t>(host.size());
        book->folders.push_back(made);
        // The key has to be the kept copy: folder_text points into the caller's address, which may
        // be gone before the next lookup.
        if (state) state->folders.emplace(kept, folder);
    }
    if (state) state->last = folder;
    auto rest = book->keep(text.substr(end), block);
    Book::Address address;
    address.rest = rest.data();
    address.size = static_cast<std::uint32_t>(rest.size());
    address.folder = folder;
    book->addresses.push_back(address);
    index_ = static_cast<std::uint32_t>(book->addresses.size() - 1);
    book_ = std::move(book);
}

std::string_view PieceUrl::folder() const {
    return book_->folders[book_->addresses[index_].folder].text;
}

std::string_view PieceUrl::rest() const {
    const auto& a = book_->addresses[index_];
    return {a.rest, a.size};
}

std::string PieceUrl::href() const {
    auto folder = this->folder();
    auto rest = this->rest();
    std::string out;
    out.reserve(folder.size() + rest.size());
    out += folder;
    out += rest;
    return out;
}

std::string_view PieceUrl::hostname() const {
    const auto& f = book_->folders[book_->addresses[index_].folder];
    return f.text.substr(f.host_at, f.host_size);
}

std::string PieceUrl::pathname() const {
    const auto& f = book_->folders[book_->addresses[index_].folder];
    std::string out(f.text.substr(std::min<std::size_t>(f.path_at, f.text.size())));
    auto rest = this->rest();
    // Drops the query and fragment, which are stored with the rest: "b.ts?x=1" adds "b.ts". With
    // neither, npos takes the whole rest.
    out += rest.substr(0, rest.find_first_of("?#"));
    return out;
}

common::url::Url PieceUrl::url() const {
    // The text is an address's own serialisation, which parses back to the same address.
    return *common::url::parse(href());
}

std::size_t held_bytes(const std::vector<Piece>& pieces) {
    std::size_t bytes = pieces.capacity() * sizeof(Piece);
    std::unordered_set<const PieceUrl::Book*> counted;
    for (const auto& p : pieces) {
        const auto* book = p.url.book_.get();
        if (!counted.insert(book).second) continue;
        bytes += sizeof(PieceUrl::Book) + book->block_bytes +
                 book->blocks.capacity() * sizeof(std::unique_ptr<char[]>) +
                 book->folders.capacity() * sizeof(PieceUrl::Book::Folder) +
                 book->addresses.capacity() * sizeof(PieceUrl::Book::Address);
    }
    return bytes;
}

}  // namespace jorv::media
