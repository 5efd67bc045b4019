#pragma once
// Work the engine turns away, by kind, each with the one text every door answers with. The pages tell a
// refusal by its kind, from the table their contract is written with.
#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace jorv::core {

enum class Refusal {
    ServicePaused,  // the service lock holds: nothing is added, started or grabbed
};

struct RefusalName {
    Refusal kind;
    std::string_view name;  // as the pages name it
    std::string_view text;
};

inline constexpr std::array<RefusalName, 1> kRefusals{{
    {Refusal::ServicePaused, "servicePaused", "Jorv is paused: work is in progress"},
}};

constexpr std::string_view refusal_text(Refusal kind) {
    for (const auto& r : kRefusals) {
        if (r.kind == kind) return r.text;
    }
    return {};
}

inline std::unexpected<std::string> refuse(Refusal kind) {
    return std::unexpected(std::string(refusal_text(kind)));
}

}  // namespace jorv::core
