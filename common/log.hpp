#pragma once
// Logging: one spdlog logger per module, all writing to the same sinks, filtered per module.
//
//   auto& log = jorv::common::log::get("store");
//   log.info("opened {}", path);
//
// The filter is a text such as "info,store=debug,http=warn": the first bare level is the default,
// each "module=level" overrides it for one module. Never log secrets (passwords, tokens, cookies,
// Authorization values, user info in addresses).
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "common/fmt.hpp"

namespace jorv::common::log {

// The logger of one module, created on first use with the current filter's level.
spdlog::logger& get(std::string_view module);

// Applies a filter text to every existing and future logger. Unknown level names are skipped.
// Returns false when some part of the text could not be understood (the rest still applies).
bool set_filter(std::string_view filter);

// The level the current filter gives a module.
spdlog::level::level_enum level_for(std::string_view module);

// Sends all loggers to stderr (the default) and, when a path is given, also to that file.
// Returns false when the file cannot be opened (stderr logging stays).
bool init(std::string_view filter, const std::string& file_path = {});

}  // namespace jorv::common::log
