#pragma once
// The check a captured download goes through before the program takes it from the browser, and the
// task that answers the extension with its verdict.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/manager/task_fwd.hpp"
#include "core/requests.hpp"

namespace jorv::core {
class Inner;
class IpcHub;
}  // namespace jorv::core

namespace jorv::core::adds {

inline constexpr std::string_view kWebPageText = "the server sent Jorv a web page instead of the file";

// None when the program may take the download; else why the browser should keep it. Sends at most the
// request a download would send and looks only at the answer's head.
AsyncOp<std::optional<std::string>> check_capture(std::shared_ptr<Inner> inner, AddRequest request);

}  // namespace jorv::core::adds

namespace jorv::core::ipc {

// Checks the address for at most 3.5 s, offers the download unless the check refused it, and writes
// the verdict to the connection when it is still there. `hub` is the engine's, which outlives the task.
AsyncOp<void> capture_download(std::shared_ptr<Inner> inner, IpcHub& hub, std::uint64_t conn,
                               nlohmann::json id, AddRequest request, std::optional<std::string> page_title,
                               bool silent);

}  // namespace jorv::core::ipc
