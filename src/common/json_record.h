#pragma once
// JSON records: a record type is declared once, and strict reading plus writing in
// declared key order both follow from that declaration.
//
//   struct DeviceIdentity {
//     std::string hostname;
//     std::optional<std::string> serial_number;
//     bool supported = false;
//   };
//   template <> struct velk::common::json::Record<DeviceIdentity> {
//     static constexpr std::string_view name = "DeviceIdentity";
//     static constexpr auto fields() {
//       using namespace velk::common::json::field;
//       return std::tuple{
//           required("hostname", &DeviceIdentity::hostname),
//           optional("serial_number", &DeviceIdentity::serial_number),  // absent/null -> none; omitted when none
//           required("supported", &DeviceIdentity::supported)};
//     }
//   };
//
// A record also reads from a JSON array of its values in declared order; fields that are not
// required may be left out at the end ("invalid length 1, expected struct X with 3 elements"
// names the first missing required one). `static constexpr bool objects_only = true;` in the
// Record<T> specialisation turns the array form off.
//
// Field kinds:
//   required(key, member)   must be present; null only when the member type is std::optional.
//   optional(key, member)   std::optional member; absent or null gives none; not written when none.
//   nullable(key, member)   std::optional member; absent or null gives none; written as null when none.
//   defaulted(key, member)  absent keeps the member's value from a default-constructed record; null is an error.
//   omit_empty(key, member) read as defaulted; not written when the member is empty (a list, a text).
//   listed_optional(key, member), listed_nullable(key, member)
//                           as optional and nullable in an object, but the array form must hold
//                           the element (null for none).
//
// Member types: bool, integer types (range checked), double, std::string, std::vector<U>,
// std::map<std::string, U> (repeated keys: last wins), std::optional<U>, records, enums with
// Enum<E> names, and json::Value (generic JSON, keys in ascending byte order).
//
//   template <> struct velk::common::json::Enum<ProvisioningStage> {
//     static constexpr std::array values{std::pair{ProvisioningStage::Idle, std::string_view{"idle"}}, ...};
//   };
//
// A type whose JSON form is not a plain record gets a codec instead:
//
//   template <> struct velk::common::json::Codec<Frame> {
//     static Expected<Frame> read(const Value& v);   // e.g. dispatch on a tag, then from_value<...>
//     static Ordered write(const Frame& f);
//   };
//
// Errors read like "missing field `wifi` at line 9 column 1", "duplicate field `x` at line 2 column 4",
// "unknown variant `done`, expected one of `idle`, `receiving`, ...", "invalid type: string \"x\",
// expected struct Foo at line 1 column 3". The position is added when reading from text.
//
// API (all in velk::common::json):
//   parse_record<T>(text)                 one whole text (whitespace around allowed) as T
//   parse_record_taking<T>(owner, text)   the same, one long string value taking over `owner`'s buffer
//   parse_record_prefix<T>(text, used)    one value at the start of text; `used` = bytes read
//   parse_value(text) / parse_ordered(text)   generic JSON, same strictness and error positions
//   leading_string_field(text, key)       one string of an object whose text may be cut short
//   from_value<T>(value)                  decode a generic value (errors carry no position)
//   to_ordered(x) / to_value(x)           JSON form of x (records in declared key order)
//   to_pretty(x) / to_compact(x)          text of x; dump_pretty(json) / dump_compact(json)

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velk::common::json {

using Value = nlohmann::json;           // generic JSON value: object keys in ascending byte order
using Ordered = nlohmann::ordered_json;  // JSON in a chosen key order

struct Error {
  std::string text;  // display text, position included where known
  // 1-based line and serde-style column of the failure; 0 when the error has no position.
  std::size_t line = 0;
  std::size_t column = 0;
};

template <class T>
using Expected = std::expected<T, Error>;

template <class T>
struct Record;  // specialise per record type: name and fields()

template <class E>
struct Enum;  // specialise per enum type: values (optionally `name` for error texts)

template <class T>
struct Codec;  // specialise for a hand-written JSON form: read(const Value&), write(const T&)

}  // namespace velk::common::json

#include "common/json_record_impl.h"  // IWYU pragma: export
