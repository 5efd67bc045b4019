#include "media/model.hpp"

#include <algorithm>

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
    auto path_at = static_cast<std::size_t>(path.data() - href.data());
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path_at : path_at + slash + 1;
}

}  // namespace

PieceUrl::PieceUrl(const common::url::Url& url) {
    share(url);
}

PieceUrl::PieceUrl(common::url::Url&& url) {
    share(url);
}

void PieceUrl::share(const common::url::Url& url) {
    // The last folder made on this thread: a playlist's pieces are made one after another.
    thread_local std::shared_ptr<const Folder> last;
    auto end = folder_end(url);
    std::string_view text = url.href();
    if (last && last->end == end &&
        std::string_view(last->first.href()).substr(0, end) == text.substr(0, end)) {
        folder_ = last;
    } else {
        folder_ = std::make_shared<const Folder>(Folder{url, end});
        last = folder_;
    }
    rest_ = text.substr(end);
}

std::string PieceUrl::href() const {
    std::string out;
    out.reserve(folder_->end + rest_.size());
    out += folder();
    out += rest_;
    return out;
}

std::string PieceUrl::pathname() const {
    auto path = folder_->first.pathname();
    auto path_at = static_cast<std::size_t>(path.data() - folder_->first.href().data());
    std::string out(path.substr(0, folder_->end - std::min(folder_->end, path_at)));
    out += std::string_view(rest_).substr(0, rest_.find_first_of("?#"));
    return out;
}

common::url::Url PieceUrl::url() const {
    // The text is an address's own serialisation, which parses back to the same address.
    return *common::url::parse(href());
}

}  // namespace jorv::media
