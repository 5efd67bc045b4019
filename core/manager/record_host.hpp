#pragma once
// What a concept that decides on the downloads themselves needs of the manager: the records, the
// settings as they are now, and the clocks.
#include "core/settings.hpp"

namespace jorv::core {

class TimeSource;
struct Records;

class RecordHost {
  public:
    virtual ~RecordHost() = default;
    // The downloads and the queues' run-time state; a concept holds their mutex only to read or decide,
    // and calls nothing of its mediator meanwhile.
    virtual Records& records() = 0;
    virtual Settings settings() = 0;
    virtual TimeSource& time() = 0;
};

}  // namespace jorv::core
