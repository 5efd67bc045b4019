#pragma once
// The adding plan: everything an add decides before it has effects (name, category, folder,
// connections). The add, the probe's answer and the answer to a pending offer all read it, so the
// window shows the folder and name the add will use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model.hpp"
#include "core/requests.hpp"
#include "core/settings.hpp"

namespace jorv::core::adds {

// What a probe learnt of the address, and the title of the page an offer came from.
struct Probed {
    std::string file_name;  // the name the probe proposes
    std::string final_url;
    Kind kind = Kind::Http;
    bool media = false;  // the probe described variants or tracks
    std::optional<std::string> page_title;
};

struct Plan {
    Kind kind = Kind::Http;
    std::string file_name;
    bool name_locked = false;  // the request named the file
    bool audio_only = false;   // the audio-only name was applied
    std::string category;      // its id; empty only when the settings hold no category
    std::string folder;
    // The settings with the chosen folder remembered for the category, when the add changes them.
    std::optional<Settings> remembered;
    std::uint32_t connections = 1;  // 1..32
};

// The plan for `request` at the normalised `address`. Without `probed` it is the add's; with it, the
// answer to a probe (the probe's name, unless the request names a plain file or a page title names
// a stream). Reads nothing but its arguments, apart from the user's download folder when neither the
// category nor the settings give one.
Plan plan(const AddRequest& request, std::string_view address, const Settings& settings,
          const Probed* probed = nullptr);

// What the server's first answer says about the file's name.
struct Answered {
    std::optional<std::string> disposition;  // the Content-Disposition value, as the server sent it
    std::string final_url;
    std::optional<std::string> mime;
};

struct Replan {
    std::string file_name;
    std::string category;
    std::string folder;
};

// The name, category and folder of `record` once the server has answered. A locked name or a replace
// keeps all three; a download still in the folder the add gives its category follows the category the
// server's name picks, under the same category-folder rule as the add; any other folder was the user's
// and stays.
Replan replan(const DownloadRecord& record, const Answered& answer, const Settings& settings, bool replacing);

}  // namespace jorv::core::adds
