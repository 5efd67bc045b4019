#include "core/engine/play.hpp"

#include <algorithm>

#include "core/engine/segments.hpp"

namespace jorv::core {}  // namespace jorv::core
