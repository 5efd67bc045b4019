#pragma once
// Included only by the units that instantiate one share of the unbound entries each.
#include <cstddef>
#include <tuple>
#include <utility>

#include "app/commands/dispatch.hpp"

namespace jorv::app::commands {

template <std::size_t Share>
void Dispatcher::set_missing_share() {
    constexpr std::size_t count = std::tuple_size_v<Index>;
    constexpr std::size_t begin = count * Share / kMissingShares;
    constexpr std::size_t end = count * (Share + 1) / kMissingShares;
    auto each = [this]<std::size_t... I>(std::index_sequence<I...>) {
        (this->template set_missing<std::tuple_element_t<begin + I, Index>>(), ...);
    };
    each(std::make_index_sequence<end - begin>{});
}

}  // namespace jorv::app::commands
