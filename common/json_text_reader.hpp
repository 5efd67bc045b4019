#pragma once
// The strict pull tokenizer over JSON text: line and column in errors, UTF-8 checked, nesting limited.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_pull.hpp"
#include "common/json_writer.hpp"

namespace jorv::common::json {

// Strict pull tokenizer over JSON text.
class TextReader {
  public:
    explicit TextReader(std::string_view text, Bytes bytes = Bytes::Strict)
        : p_(text.data()),
          begin_(text.data()),
          end_(text.data() + text.size()),
          escaped_(bytes == Bytes::Escaped) {}

    bool peek(Kind& kind);  // kind of the next value
    bool null();
    bool boolean(bool& out);
    bool unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected);
    bool signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
    bool number(double& out);
    bool string(std::string& out);
    bool begin_object();
    Step next_key(std::string& key);  // Item: key read, positioned at its value
    bool begin_array();
    Step next_element();
    bool skip();
    bool free_value(nlohmann::json& out);
    bool finish();  // only white space may follow the top value

    bool fail(std::string problem, std::string detail = {});
    bool type_error(Kind found, std::string_view expected);
    std::string found();  // the next value as bridge texts describe it; consumes nothing
    ErrorState& error() { return err_; }

  private:
    void ws();
    bool expect_literal(std::string_view lit);
    bool read_number(bool& negative, bool& integral, std::string_view& digits, std::string_view& lexeme);
    bool integer_lexeme(bool& negative, std::uint64_t& magnitude, bool& fits, std::string_view expected);
    bool out_of_range(std::string_view expected);
    bool read_string_raw(std::string* out);
    bool open(Kind kind, std::string_view expected);  // begins an object or an array
    bool enter();
    void leave() { --depth_; }

    const char* p_;
    const char* begin_;
    const char* end_;
    bool escaped_;
    const char* number_start_ = nullptr;
    std::string_view number_text_;  // the integer last read, as written
    int depth_ = 0;
    // Per open container: whether an element was read (to demand commas).
    std::vector<bool> first_;
    ErrorState err_;
};

// Parses free-form JSON text with the strict tokenizer (duplicate keys: the last one wins).
std::expected<nlohmann::json, std::string> parse_free(std::string_view text);

}  // namespace jorv::common::json
