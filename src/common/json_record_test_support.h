#pragma once
// The records the JSON record tests read and write: every kind of field, enums, a value with a
// codec of its own, options the array form must list, a record read from objects only, and records
// that keep the keys they do not declare; and the text of a read's error.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_record.h"

namespace velk::common::json::test {

enum class Stage { Idle, Receiving, Connecting, Connected, Failed, RetryRequired };
enum class Pair { A, B };
enum class Single { Only };

struct Inner {
  std::string name;
  std::optional<std::string> note;
  bool flag = false;
  bool operator==(const Inner&) const = default;
};

struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::int8_t i8 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  std::uint32_t retries = 3;
  std::optional<std::int32_t> maybe;
};

struct Choice {
  Stage stage = Stage::Idle;
  Pair pair = Pair::A;
  Single single = Single::Only;
  std::optional<Stage> later;
};

struct Sample {
  std::uint16_t version = 0;
  Inner inner;
  Stage stage = Stage::Idle;
  std::vector<Inner> items;
  std::optional<Inner> extra;
  std::map<std::string, std::string> labels;
  Value data;
  double ratio = 0;
  std::int32_t delta = 0;
  std::optional<std::uint64_t> count;
  std::vector<double> floats;
  bool operator==(const Sample&) const = default;
};

// A value written as ["kind", n]: stands for formats that are not plain objects.
struct Tagged {
  std::string kind;
  int n = 0;
  bool operator==(const Tagged&) const = default;
};

struct Holder {
  std::vector<Tagged> tags;
};

// A record that reads from objects only.
struct ObjectOnly {
  std::string name;
};

// Options that an object may leave out but the array form must list (null for none).
struct Listed {
  std::string name;
  std::optional<std::string> shown;  // written as null when none
  std::optional<std::string> hidden;  // left out when none
  bool operator==(const Listed&) const = default;
};

// A record that keeps the keys it does not declare, nested in one that does not.
struct Keeping {
  std::string name;
  std::optional<std::string> note;
  Value kept;
  bool operator==(const Keeping&) const = default;
};
struct KeepingList {
  std::vector<Keeping> items;
  Value kept;
};

inline std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().text; }

struct ErrorCase {
  const char* text;
  const char* error;
};

}  // namespace velk::common::json::test

namespace velk::common::json {

// The tests and the descriptions below name the records as their own.
using test::Choice;
using test::ErrorCase;
using test::Holder;
using test::Inner;
using test::Keeping;
using test::KeepingList;
using test::Listed;
using test::Numbers;
using test::ObjectOnly;
using test::Pair;
using test::Sample;
using test::Single;
using test::Stage;
using test::Tagged;
using test::error_of;

template <>
struct Enum<Stage> {
  static constexpr std::array values{
      std::pair{Stage::Idle, std::string_view{"idle"}},
      std::pair{Stage::Receiving, std::string_view{"receiving"}},
      std::pair{Stage::Connecting, std::string_view{"connecting"}},
      std::pair{Stage::Connected, std::string_view{"connected"}},
      std::pair{Stage::Failed, std::string_view{"failed"}},
      std::pair{Stage::RetryRequired, std::string_view{"retry-required"}}};
};
template <>
struct Enum<Pair> {
  static constexpr std::array values{std::pair{Pair::A, std::string_view{"a"}},
                                     std::pair{Pair::B, std::string_view{"b"}}};
};
template <>
struct Enum<Single> {
  static constexpr std::array values{std::pair{Single::Only, std::string_view{"only"}}};
};

template <>
struct Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields() {
    using namespace field;
    return std::tuple{required("name", &Inner::name), optional("note", &Inner::note),
                      required("flag", &Inner::flag)};
  }
};

template <>
struct Record<Numbers> {
  static constexpr std::string_view name = "Numbers";
  static constexpr auto fields() {
    using namespace field;
    return std::tuple{defaulted("u8", &Numbers::u8),           defaulted("u16", &Numbers::u16),
                      defaulted("i8", &Numbers::i8),           defaulted("u64", &Numbers::u64),
                      defaulted("i64", &Numbers::i64),         defaulted("f64", &Numbers::f64),
                      defaulted("retries", &Numbers::retries), required("maybe", &Numbers::maybe)};
  }
};

template <>
struct Record<Choice> {
  static constexpr std::string_view name = "Choice";
  static constexpr auto fields() {
    using namespace field;
    return std::tuple{defaulted("stage", &Choice::stage), defaulted("pair", &Choice::pair),
                      defaulted("single", &Choice::single), nullable("later", &Choice::later)};
  }
};

template <>
struct Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields() {
    using namespace field;
    return std::tuple{required("version", &Sample::version), required("inner", &Sample::inner),
                      required("stage", &Sample::stage),     required("items", &Sample::items),
                      optional("extra", &Sample::extra),     defaulted("labels", &Sample::labels),
                      defaulted("data", &Sample::data),      required("ratio", &Sample::ratio),
                      required("delta", &Sample::delta),     nullable("count", &Sample::count),
                      defaulted("floats", &Sample::floats)};
  }
};

template <>
struct Codec<Tagged> {
  static Expected<Tagged> read(const Value& v) {
    if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_number_integer())
      return std::unexpected(Error{"expected [kind, n]"});
    return Tagged{v[0].get<std::string>(), v[1].get<int>()};
  }
  static Ordered write(const Tagged& t) { return Ordered::array({t.kind, t.n}); }
};

template <>
struct Record<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields() {
    using namespace field;
    return std::tuple{required("tags", &Holder::tags)};
  }
};

template <>
struct Record<Listed> {
  static constexpr std::string_view name = "Listed";
  static constexpr auto fields() {
    using namespace field;
    return std::tuple{required("name", &Listed::name), listed_nullable("shown", &Listed::shown),
                      listed_optional("hidden", &Listed::hidden)};
  }
};

template <>
struct Record<Keeping> {
  static constexpr std::string_view name = "Keeping";
  static constexpr auto kept_keys = &Keeping::kept;
  static constexpr auto fields() {
    using namespace field;
    return std::tuple{required("name", &Keeping::name), optional("note", &Keeping::note)};
  }
};
template <>
struct Record<KeepingList> {
  static constexpr std::string_view name = "KeepingList";
  static constexpr auto kept_keys = &KeepingList::kept;
  static constexpr auto fields() {
    using namespace field;
    return std::tuple{required("items", &KeepingList::items)};
  }
};

template <>
struct Record<ObjectOnly> {
  static constexpr std::string_view name = "ObjectOnly";
  static constexpr bool objects_only = true;
  static constexpr auto fields() {
    using namespace field;
    return std::tuple{required("name", &ObjectOnly::name)};
  }
};

}  // namespace velk::common::json
