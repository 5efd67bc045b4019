#pragma once
// Where the yt-dlp and ffmpeg programs are looked for when the settings do not name them: the given
// path, the program's own folder and its bundle, the folders of PATH, then the system's folders.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jorv::core::adds {

// The folders searched after the program's own; tests replace them.
class ProgramSearch {
  public:
    // PATH's value (the environment's unless replaced).
    static std::string path_value();
    static std::vector<std::filesystem::path> standard_folders();

    // For test builds (the test-services key "toolSearch"): colon-separated folders, possibly none, in
    // place of PATH's and the system's folders, so that checks run without the system's programs.
    static void search_only(std::string folders) {
        set_path_value(std::move(folders));
        set_standard_folders(std::vector<std::filesystem::path>{});
    }

  private:
    friend struct TestHooks;
    // None puts the real value back.
    static void set_path_value(std::optional<std::string> value);
    static void set_standard_folders(std::optional<std::vector<std::filesystem::path>> folders);
};

// The first accepted path for the program `name`: a regular file (links followed), or a folder holding
// a regular file of that name. The executable bit is not looked at: the caller runs it and reports.
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::optional<std::filesystem::path>& candidate,
                                                  const std::optional<std::filesystem::path>& extra_folder);

std::optional<std::filesystem::path> find_ffmpeg(const std::optional<std::filesystem::path>& candidate);

// The ffmpeg shipped with the program: in its own folder or in ../lib/jorv beside it.
std::optional<std::filesystem::path> bundled_ffmpeg();
// The yt-dlp shipped with the program, in the same places; the managed copy is seeded from it.
std::optional<std::filesystem::path> bundled_ytdlp();

namespace site {
// The yt-dlp program; `extra` is the managed tool folder, tried right after the candidate.
std::optional<std::filesystem::path> find(const std::optional<std::filesystem::path>& candidate,
                                          const std::optional<std::filesystem::path>& extra);
}  // namespace site

}  // namespace jorv::core::adds
