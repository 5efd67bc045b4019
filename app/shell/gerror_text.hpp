#pragma once
// A GError owned for one call, and its message as the user reads it.
#include <glib.h>

#include <string>

namespace jorv::app::shell {

struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

}  // namespace jorv::app::shell
