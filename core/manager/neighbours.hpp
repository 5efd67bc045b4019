#pragma once
// The small part of the playback registry that the manager uses (the browser relay reaches it through
// core/manager/relay_link.hpp); the playback subsystem replaces it when it is built. The statistics are
// in core/stats/stats.hpp.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/play/hub.hpp"
#include "core/settings.hpp"
#include "core/stats/stats.hpp"

namespace jorv::core {}  // namespace jorv::core
