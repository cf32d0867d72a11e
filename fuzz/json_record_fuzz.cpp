// The strict JSON reader: generic values, a record with every field kind, a prefix read, one field
// of a text cut short and the bootstrap state file. A value that reads must write and read back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bootstrap_state.h"
#include "common/json_record.h"

namespace {

enum class Stage { Idle, Connected, RetryRequired };

struct Inner {
  std::string name;
  std::optional<std::string> note;
  bool flag = false;
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::uint16_t version = 0;
  Inner inner;
  Stage stage = Stage::Idle;
  std::vector<Inner> items;
  std::optional<Inner> extra;
  std::map<std::string, std::string> labels;
  velk::common::json::Value data;
  double ratio = 0;
  std::int8_t small = 0;
  std::optional<std::uint64_t> count;
  std::vector<bool> bits;
  std::vector<std::vector<std::int64_t>> grid;
  bool operator==(const Sample&) const = default;
};

}  // namespace

template <>
struct velk::common::json::Enum<Stage> {
  static constexpr std::array values{std::pair{Stage::Idle, std::string_view{"idle"}},
                                     std::pair{Stage::Connected, std::string_view{"connected"}},
                                     std::pair{Stage::RetryRequired, std::string_view{"retry-required"}}};
};

template <>
struct velk::common::json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("name", &Inner::name), nullable("note", &Inner::note),
                      defaulted("flag", &Inner::flag)};
  }
};

template <>
struct velk::common::json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("version", &Sample::version), required("inner", &Sample::inner),
                      defaulted("stage", &Sample::stage),     omit_empty("items", &Sample::items),
                      optional("extra", &Sample::extra),       omit_empty("labels", &Sample::labels),
                      defaulted("data", &Sample::data),        defaulted("ratio", &Sample::ratio),
                      defaulted("small", &Sample::small),      nullable("count", &Sample::count),
                      omit_empty("bits", &Sample::bits),       omit_empty("grid", &Sample::grid)};
  }
};

namespace {

namespace json = velk::common::json;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void record_round_trip(std::string_view text) {
  auto parsed = json::parse_record<T>(text);
  // A text given up to the reader reads the same; only a success takes it.
  std::string owner(text);
  auto taking = json::parse_record_taking<T>(owner, owner, 1);
  check(taking.has_value() == parsed.has_value());
  if (!parsed) {
    check(!parsed.error().text.empty());
    check(taking.error().text == parsed.error().text && owner == text);
    return;
  }
  check(*taking == *parsed);
  const std::string compact = json::to_compact(*parsed);
  auto again = json::parse_record<T>(compact);
  check(again.has_value());
  check(json::to_compact(*again) == compact);
  auto pretty = json::parse_record<T>(json::to_pretty(*parsed));
  check(pretty.has_value() && json::to_compact(*pretty) == compact);
  check(json::dump_compact(json::to_ordered(*parsed)) == compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse_value(text);
  auto ordered = json::parse_ordered(text);
  check(value.has_value() == ordered.has_value());
  if (value) {
    const std::string compact = json::dump_compact(*value);
    auto again = json::parse_value(compact);
    check(again.has_value() && *again == *value);
    auto pretty = json::parse_value(json::dump_pretty(*value));
    check(pretty.has_value() && *pretty == *value);
    auto ordered_again = json::parse_value(json::dump_compact(*ordered));
    check(ordered_again.has_value() && *ordered_again == *value);
    (void)json::from_value<Sample>(*value);
    (void)json::from_value<velk::common::BootstrapState>(*value);
  } else {
    check(value.error().line > 0);
  }

  record_round_trip<Sample>(text);
  record_round_trip<velk::common::BootstrapState>(text);

  std::size_t used = 0;
  if (auto prefix = json::parse_record_prefix<Sample>(text, used)) check(used <= size);

  // A field found in a text cut short is found the same in any longer text.
  const auto field = json::leading_string_field(text, "name");
  if (field) check(json::leading_string_field(std::string(text) + "\"", "name") == field);
  return 0;
}
