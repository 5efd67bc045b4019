#pragma once
// The page events an engine event becomes. Windows, sounds and notifications are the shell's; this is the
// part every transport shares (the desktop's web views, the test bridge, jorv-cmd).
#include <functional>
#include <optional>
#include <string>

#include "core/manager/events.hpp"
#include "core/manager/inner.hpp"

namespace jorv::app {

struct PageEvent {
    std::string name;
    std::string payload;  // JSON text
};

// What a page is sent for this engine event, if anything. `any_window_visible` is asked only for the
// integration event, whose status is computed only when someone can see it.
std::optional<PageEvent> page_event(const core::CoreEvent& event, const core::Inner& inner,
                                    const std::function<bool()>& any_window_visible = {});

// What the user is told of the store's saving, in the interface language.
std::string saving_text(const core::CoreEvent::SavingChanged& e);

}  // namespace jorv::app
