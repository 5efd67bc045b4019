#pragma once
// The strict record codec. Every record declares its fields once (common/json_record.hpp) and gets:
//   write(r)          compact text, every key in declaration order
//   write_pretty(r)   the same, indented by two spaces
//   read<T>(text)     strict reader of JSON text (own tokenizer: line/column, UTF-8 check, depth limit)
//   read_value<T>(v)  the same rules over an already parsed nlohmann::json
//   to_value(r)       the record as a nlohmann::json value
//   read_bridge<T>(v) the reader of command arguments: the same rules, and the error texts that pages get
// Error texts name the place (key path) and what was expected, never the value: values can be cookies.
// The bridge texts ("invalid type: string \"8\", expected u32") do name the value: they go back only to
// the caller that sent it, and are never logged by the codec.
//
// The parts: common/json_writer.hpp (the writer), common/json_text_reader.hpp (the strict tokenizer),
// common/json_value_reader.hpp (the reader over parsed values), common/json_codec.hpp (each type's
// writing and reading).
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_codec.hpp"
#include "common/json_record.hpp"
#include "common/json_text_reader.hpp"
#include "common/json_value_reader.hpp"
#include "common/json_writer.hpp"

namespace jorv::common::json {

template <class T>
std::string write(const T& v) {
    Writer w(false);
    detail::write_value(w, v);
    return w.take();
}

template <class T>
std::string write_pretty(const T& v) {
    Writer w(true);
    detail::write_value(w, v);
    return w.take();
}

template <class T>
std::expected<T, std::string> read(std::string_view text) {
    TextReader in(text);
    return detail::read_top<TextReader, T>(in);
}

// The forms of what the program stores for itself: any bytes in a text round-trip (Bytes::Escaped).
template <class T>
std::string write_stored(const T& v) {
    Writer w(false, 1024, Bytes::Escaped);
    detail::write_value(w, v);
    return w.take();
}

template <class T>
std::expected<T, std::string> read_stored(std::string_view text) {
    TextReader in(text, Bytes::Escaped);
    return detail::read_top<TextReader, T>(in);
}

template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& v) {
    ValueReader in(v);
    return detail::read_top<ValueReader, T>(in);
}

// The reader of command arguments: the rules of read_value, with the texts pages are answered with.
template <class T>
std::expected<T, std::string> read_bridge(const nlohmann::json& v) {
    ValueReader in(v);
    return detail::read_top_bridge<ValueReader, T>(in);
}

// The same over JSON text.
template <class T>
std::expected<T, std::string> read_bridge_text(std::string_view text) {
    TextReader in(text);
    return detail::read_top_bridge<TextReader, T>(in);
}

template <class T>
nlohmann::json to_value(const T& v) {
    // Through the text form so that the value holds exactly what the writer writes.
    return nlohmann::json::parse(write(v));
}

}  // namespace jorv::common::json
