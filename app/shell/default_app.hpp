#pragma once
// The desktop's default application for an address: what the shell opens a link with, and what the
// command layer's opener opens a finished file with.
#include <expected>
#include <string>

namespace jorv::app::shell {

// Opens an address (a file: URI among them) with the application the desktop has for it, and waits until
// that was started.
std::expected<void, std::string> open_with_default(const std::string& uri);

}  // namespace jorv::app::shell
