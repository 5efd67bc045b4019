#pragma once
// The reader over an already parsed nlohmann::json value: the text reader's pull interface, so that one
// template per type serves both.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_pull.hpp"

namespace jorv::common::json {

// Reader over a parsed nlohmann::json value.
class ValueReader {
  public:
    explicit ValueReader(const nlohmann::json& v) : pending_(&v) {}

    bool peek(Kind& kind);
    bool null();
    bool boolean(bool& out);
    bool unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected);
    bool signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
    bool number(double& out);
    bool string(std::string& out);
    bool begin_object();
    Step next_key(std::string& key);
    bool begin_array();
    Step next_element();
    bool skip() {
        pending_ = nullptr;
        return true;
    }
    bool free_value(nlohmann::json& out);
    bool finish() { return true; }

    bool fail(std::string problem, std::string detail = {});
    bool type_error(Kind found, std::string_view expected);
    std::string found();
    ErrorState& error() { return err_; }

  private:
    bool open(Kind kind, std::string_view expected);  // begins an object or an array
    // The pending value, consumed, when it is of `kind`; else null and the type error.
    const nlohmann::json* take(Kind kind, std::string_view expected);

    struct Open {
        const nlohmann::json* container;
        nlohmann::json::const_iterator it;
    };
    const nlohmann::json* pending_;  // the value the next read takes
    std::vector<Open> open_;
    ErrorState err_;
};

}  // namespace jorv::common::json
