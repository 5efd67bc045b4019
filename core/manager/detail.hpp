#pragma once
// One download as its properties window shows it: the list view and what only that window needs.
#include <optional>
#include <string>
#include <vector>

#include "core/manager/events.hpp"
#include "core/model.hpp"
#include "core/texts.hpp"

namespace jorv::core {

struct SegmentInfo;

// Where a download stands among those one action started: the 2 of "2 of 3".
struct BatchPlace {
    std::uint64_t position = 0;
    std::uint64_t count = 0;
};

struct DownloadDetail {
    DownloadInfo info;
    std::vector<SegmentInfo> segments;  // complete with core/engine.hpp
    std::vector<std::string> log;
    std::vector<std::optional<Text>> log_texts;  // each line of `log` by its key, when it has one
    std::optional<std::string> user_agent;
    bool has_cookies = false;
    bool has_post_data = false;
    std::optional<std::string> user;
    CompletionOptions completion;
    std::optional<std::string> media_label;
    std::optional<BatchPlace> batch;
};

}  // namespace jorv::core
