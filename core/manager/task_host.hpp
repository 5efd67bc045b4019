#pragma once
// What a concept with tasks of its own needs of the manager: the clocks its timers run on, where its tasks
// run, and when they must end.
#include "core/manager/task_fwd.hpp"

namespace jorv::core {

class TimeSource;
namespace rt {
class CancelToken;
}  // namespace rt

class TaskHost {
  public:
    virtual ~TaskHost() = default;
    virtual TimeSource& time() = 0;
    // Fires when the engine closes: the concept's tasks end.
    virtual const rt::CancelToken& closing() = 0;
    // Runs a task as one of the engine's.
    virtual void spawn(AsyncOp<void> task) = 0;
};

}  // namespace jorv::core
