#include "common/json_record.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velk::common::json {
namespace {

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

}  // namespace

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

namespace {

std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().text; }

struct ErrorCase {
  const char* text;
  const char* error;
};

TEST(JsonRecordErrors, RecordErrorsNameTheFaultAndItsPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"name":"a"})", "missing field `flag` at line 1 column 12"},
      {"{\n  \"flag\": true\n}", "missing field `name` at line 3 column 1"},
      {R"({"name":"a","name":"b","flag":true})", "duplicate field `name` at line 1 column 18"},
      {"{\"flag\":true,\n\"flag\" : false}", "duplicate field `flag` at line 2 column 6"},
      {R"({"name":5,"flag":true})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","flag":"x"})", "invalid type: string \"x\", expected a boolean at line 1 column 22"},
      {R"({"name":null,"flag":true})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","flag":true,"note":7})", "invalid type: integer `7`, expected a string at line 1 column 32"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"  \"s\"", "invalid type: string \"s\", expected struct Inner at line 1 column 5"},
      {"12", "invalid type: integer `12`, expected struct Inner at line 1 column 2"},
      {R"({"name":"a","flag":true,})", "trailing comma at line 1 column 25"},
      {R"({"name":"a" "flag":true})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a","flag":tru})", "expected ident at line 1 column 23"},
      {R"({"name":"a","flag":true}x)", "trailing characters at line 1 column 25"},
      {"{\"name\":\"a\",\"flag\":true}\n\n  ]", "trailing characters at line 3 column 3"},
      {R"({"name":"a","flag":true)", "EOF while parsing an object at line 1 column 23"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":?})", "expected value at line 1 column 6"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(parse_record<Inner>(c.text)), c.error) << c.text;
  }
}

TEST(JsonRecordArrays, ValuesFillTheFieldsInDeclaredOrder) {
  auto full = parse_record<Inner>(R"( ["n", "x", true] )");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(*full, (Inner{"n", "x", true}));
  // Fields that are not required may be left out at the end.
  auto empty = parse_record<Choice>("[]");
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(empty->pair, Pair::A);
  EXPECT_FALSE(empty->later);
  auto nested = parse_record<Holder>(R"([[["x",1]]])");
  ASSERT_TRUE(nested) << nested.error().text;
  EXPECT_EQ(nested->tags, (std::vector<Tagged>{{"x", 1}}));
}

TEST(JsonRecordArrays, ShortLongAndMalformedArraysFail) {
  const ErrorCase cases[] = {
      // The index of the first missing required field; "note" may be left out, "flag" not.
      {R"(["n"])", "invalid length 2, expected struct Inner with 3 elements at line 1 column 5"},
      {"[\n]", "invalid length 0, expected struct Inner with 3 elements at line 2 column 1"},
      {R"(["n",null,true,1])", "trailing characters at line 1 column 16"},
      {R"(["n",null,true,])", "trailing comma at line 1 column 16"},
      {R"(["n",null,true 1])", "trailing characters at line 1 column 16"},
      {R"(["n",null,true)", "EOF while parsing a list at line 1 column 14"},
      {R"(["n",null,"t"])", "invalid type: string \"t\", expected a boolean at line 1 column 13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(parse_record<Inner>(c.text)), c.error) << c.text;
  }
  EXPECT_EQ(error_of(parse_record<Holder>("[]")), "invalid length 0, expected struct Holder with 1 element at line 1 column 2");
}

TEST(JsonRecordArrays, FromValueCountsTheWholeArray) {
  EXPECT_EQ(error_of(from_value<Inner>(Value::array({"n", nullptr, true, 1, 2}))),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(error_of(from_value<Inner>(Value::array({"n"}))), "invalid length 2, expected struct Inner with 3 elements");
  auto ok = from_value<Inner>(Value::array({"n", nullptr, false}));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, (Inner{"n", std::nullopt, false}));
}

TEST(JsonRecordArrays, ListedOptionsMayBeAbsentFromObjectsButNotFromArrays) {
  for (const char* text : {R"({"name":"n"})", R"({"name":"n","shown":null,"hidden":null})", R"(["n",null,null])"}) {
    auto read = parse_record<Listed>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().text;
    EXPECT_EQ(*read, (Listed{"n", std::nullopt, std::nullopt})) << text;
  }
  EXPECT_EQ(error_of(parse_record<Listed>(R"(["n",null])")),
            "invalid length 2, expected struct Listed with 3 elements at line 1 column 10");
  EXPECT_EQ(error_of(from_value<Listed>(Value::array({"n"}))), "invalid length 1, expected struct Listed with 3 elements");
  EXPECT_EQ(to_compact(Listed{"n", std::nullopt, std::nullopt}), R"({"name":"n","shown":null})");
  EXPECT_EQ(to_compact(Listed{"n", "s", "h"}), R"({"name":"n","shown":"s","hidden":"h"})");
}

TEST(JsonRecordArrays, ObjectsOnlyRecordsRefuseArrays) {
  EXPECT_EQ(error_of(parse_record<ObjectOnly>(R"(["a"])")),
            "invalid type: sequence, expected struct ObjectOnly at line 1 column 0");
  EXPECT_TRUE(parse_record<ObjectOnly>(R"({"name":"a"})"));
}

TEST(JsonRecordErrors, ErrorCarriesLineAndColumn) {
  auto r = parse_record<Inner>("{\n  \"flag\": true\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().column, 1u);
}

TEST(JsonRecordReading, OptionalNullAndUnknownKeys) {
  auto r = parse_record<Inner>(
      " {\"zzz\":{\"deep\":[1,2.5,{\"x\":null}],\"s\":\"\\u00e9\"},\"name\":\"\",\"note\":null,\"flag\":false}\n\t");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->name, "");  // an empty text is a present value
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->flag);

  auto absent = parse_record<Inner>(R"({"name":" padded ","flag":true})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->name, " padded ");
  EXPECT_FALSE(absent->note);
}

TEST(JsonRecordReading, AKeepingRecordWritesBackTheKeysItDoesNotDeclare) {
  const std::string text =
      R"({"later":{"deep":[1,{"x":null}]},"items":[{"z":"\u00e9","name":"a","a":1},{"name":"b","note":null}],"x":2})";
  auto r = parse_record<KeepingList>(text);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->items.size(), 2U);
  EXPECT_EQ(r->items[0].kept, parse_value(R"({"a":1,"z":"\u00e9"})").value());
  EXPECT_TRUE(r->items[1].kept.is_null());  // none to keep
  EXPECT_EQ(r->kept, parse_value(R"({"later":{"deep":[1,{"x":null}]},"x":2})").value());
  // Declared keys first, in their order, then the kept ones; the same through both writers.
  const std::string expected =
      R"({"items":[{"name":"a","a":1,"z":"é"},{"name":"b"}],"later":{"deep":[1,{"x":null}]},"x":2})";
  EXPECT_EQ(to_compact(*r), expected);
  EXPECT_EQ(dump_compact(to_ordered(*r)), expected);
  EXPECT_EQ(parse_value(to_pretty(*r)).value(), parse_value(expected).value());
  // A kept key never shadows a declared one.
  Keeping shadowing{.name = "mine", .note = std::nullopt, .kept = parse_value(R"({"name":"theirs","y":3})").value()};
  EXPECT_EQ(to_compact(shadowing), R"({"name":"mine","y":3})");
  EXPECT_EQ(dump_compact(to_ordered(shadowing)), R"({"name":"mine","y":3})");
}

TEST(JsonRecordReading, StringEscapesDecode) {
  auto r = parse_record<Inner>(R"({"name":"q\"b\\s\/\b\f\n\r\t\u00e9\ud83d\ude00ü","flag":true})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->name, "q\"b\\s/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xbc");
}

// Long strings are passed over 32 bytes or a word at a time: whatever stands at any offset within
// or across those blocks (the closing quote, an escape, a character of several bytes, a control
// byte, bytes that are no UTF-8) is read as it is at any other place, and a fault is placed there.
TEST(JsonRecordReading, EveryKindOfByteIsSeenAtEveryOffsetOfALongString) {
  struct Kind {
    std::string raw;      // as it stands in the JSON text
    std::string decoded;  // what it reads as; empty with `fails`
    bool fails = false;
  };
  const Kind kinds[] = {{"", ""},         {"\\\"", "\""},  {"\\\\", "\\"},       {"\\n", "\n"},
                        {"\xc3\xa9", "\xc3\xa9"}, {"\x01", "", true}, {"\xff", "", true}, {"\x7f", "\x7f"}};
  for (const auto& kind : kinds) {
    for (std::size_t before = 0; before < 70; ++before) {
      for (std::size_t after : {0u, 17u, 40u}) {
        const std::string head(before, 'a');
        const std::string tail(after, 'z');
        const auto r = parse_record<Inner>("{\"name\":\"" + head + kind.raw + tail + "\",\"flag\":true}");
        if (kind.fails) {
          ASSERT_FALSE(r) << before;
          EXPECT_EQ(r.error().column, 9 + before + 1) << before << ": " << r.error().text;
          continue;
        }
        ASSERT_TRUE(r) << before << ": " << r.error().text;
        EXPECT_EQ(r->name, head + kind.decoded + tail) << before;
      }
    }
  }
}

// Each raw control byte, 0x00 to 0x1F, is refused at its own place wherever it stands against the
// 32-byte and 8-byte steps, however many bytes follow it; the space just above them is text.
TEST(JsonRecordReading, EveryControlByteIsRefusedAtEveryOffsetAcrossTheBlockEdges) {
  for (int byte = 0x00; byte <= 0x20; ++byte) {
    for (std::size_t before = 0; before < 70; ++before) {
      for (std::size_t after = 0; after < 70; ++after) {
        const std::string head(before, 'a');
        const std::string tail(after, 'z');
        const std::string middle(1, static_cast<char>(byte));
        const auto r = parse_record<Inner>("{\"name\":\"" + head + middle + tail + "\",\"flag\":true}");
        if (byte == 0x20) {
          ASSERT_TRUE(r) << before << "+" << after << ": " << r.error().text;
          continue;
        }
        ASSERT_FALSE(r) << "byte " << byte << " at " << before << " with " << after << " after";
        // A raw line feed is counted as the start of a new line before the error's place.
        const std::string place = byte == '\n' ? "line 2 column 0" : "line 1 column " + std::to_string(9 + before + 1);
        ASSERT_EQ(r.error().text, "control character (\\u0000-\\u001F) found while parsing a string at " + place)
            << "byte " << byte << " at " << before << " with " << after << " after";
      }
    }
  }
}

TEST(JsonRecordReading, NumbersAreRangeChecked) {
  const ErrorCase cases[] = {
      {R"({"maybe":null,"u16":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 25"},
      {R"({"maybe":null,"u16":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 22"},
      {R"({"maybe":null,"u16":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 23"},
      {R"({"maybe":null,"u16":1e2})", "invalid type: floating point `100.0`, expected u16 at line 1 column 23"},
      {R"({"maybe":null,"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 22"},
      {R"({"maybe":null,"i8":-129})", "invalid value: integer `-129`, expected i8 at line 1 column 23"},
      {R"({"maybe":null,"i8":128})", "invalid value: integer `128`, expected i8 at line 1 column 22"},
      {R"({"maybe":null,"u64":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 40"},
      {R"({"maybe":null,"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      {R"({"maybe":null,"f64":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 23"},
      {R"({"maybe":null,"f64":1e400})", "number out of range at line 1 column 25"},
      {R"({"maybe":null,"retries":null})", "invalid type: null, expected u32 at line 1 column 28"},
      {R"({"maybe":true})", "invalid type: boolean `true`, expected i32 at line 1 column 13"},
      {R"({"u8":1})", "missing field `maybe` at line 1 column 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(parse_record<Numbers>(c.text)), c.error) << c.text;
  }

  auto edge = parse_record<Numbers>(
      R"({"u8":255,"u16":65535,"i8":-128,"u64":18446744073709551615,"i64":-9223372036854775808,"f64":5,"maybe":-7})");
  ASSERT_TRUE(edge) << edge.error().text;
  EXPECT_EQ(edge->u8, 255);
  EXPECT_EQ(edge->u16, 65535);
  EXPECT_EQ(edge->i8, -128);
  EXPECT_EQ(edge->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(edge->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(edge->f64, 5.0);
  EXPECT_EQ(edge->retries, 3u);  // absent defaulted field keeps its default
  EXPECT_EQ(edge->maybe, -7);

  auto tiny = parse_record<Numbers>(R"({"maybe":null,"f64":-1e-400})");
  ASSERT_TRUE(tiny) << tiny.error().text;
  EXPECT_EQ(tiny->f64, 0.0);
  EXPECT_FALSE(tiny->maybe);
}

TEST(JsonRecordReading, EnumTextsAndUnknownVariants) {
  const ErrorCase cases[] = {
      {R"({"stage":"done"})",
       "unknown variant `done`, expected one of `idle`, `receiving`, `connecting`, `connected`, `failed`, "
       "`retry-required` at line 1 column 15"},
      {R"({"stage":"retry_required"})",
       "unknown variant `retry_required`, expected one of `idle`, `receiving`, `connecting`, `connected`, "
       "`failed`, `retry-required` at line 1 column 25"},
      {R"({"pair":"c"})", "unknown variant `c`, expected `a` or `b` at line 1 column 11"},
      {R"({"single":"x"})", "unknown variant `x`, expected `only` at line 1 column 13"},
      {R"({"stage":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"stage":3})", "invalid type: integer `3`, expected a string at line 1 column 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(parse_record<Choice>(c.text)), c.error) << c.text;
  }
  auto ok = parse_record<Choice>(R"({"stage":"retry-required","pair":"b","later":"failed"})");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->stage, Stage::RetryRequired);
  EXPECT_EQ(ok->pair, Pair::B);
  EXPECT_EQ(ok->later, Stage::Failed);
  EXPECT_EQ(to_compact(Choice{}), R"({"stage":"idle","pair":"a","single":"only","later":null})");
}

TEST(JsonRecordReading, TextMapKeepsLastOfRepeatedKey) {
  auto m = parse_record<std::map<std::string, std::string>>(R"({"a":"1","b":"x","a":"2"})");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x"}}));
  EXPECT_EQ(error_of(parse_record<std::map<std::string, std::string>>(R"({"a":1})")),
            "invalid type: integer `1`, expected a string at line 1 column 6");
  EXPECT_EQ(error_of(parse_record<std::map<std::string, std::string>>("[]")),
            "invalid type: sequence, expected a map at line 1 column 0");
}

// A text given up by its owner: one long unescaped string outside any list or map takes the
// owner's buffer; every read gives what parse_record gives, and a failed read leaves the owner whole.
TEST(JsonRecordReading, ALongStringTakesOverTheTextItLiesIn) {
  const std::string long_a(40, 'a');
  const std::string long_b(40, 'b');
  struct Case {
    std::string name;
    std::string text;
    bool taken = false;  // the owner's buffer went to a string
  };
  const std::string tail = R"(,"stage":"idle","items":[],"ratio":1,"delta":2})";
  const auto with_inner = [&](const std::string& inner, const std::string& rest) {
    return R"({"version":1,"inner":{)" + inner + R"(,"flag":true})" + rest;
  };
  const Case cases[] = {
      {.name = "in a record", .text = with_inner(R"("name":")" + long_a + "\"", tail), .taken = true},
      {.name = "in an option", .text = with_inner(R"("name":"n","note":")" + long_a + "\"", tail), .taken = true},
      {.name = "array form", .text = R"([1,[")" + long_a + R"(",null,true],"idle",[],null,{},{},1,2])", .taken = true},
      {.name = "second long one copied",
       .text = with_inner(R"("name":")" + long_a + R"(","note":")" + long_b + "\"", tail),
       .taken = true},
      {.name = "escaped", .text = with_inner(R"("name":")" + long_a + R"(\n")", tail)},
      {.name = "short", .text = with_inner(R"("name":"aaaa")", tail)},
      {.name = "in a list",
       .text = with_inner(R"("name":"n")", R"(,"items":[{"name":")" + long_a +
                                               R"(","flag":true}],"stage":"idle","ratio":1,"delta":2})")},
      {.name = "in a map", .text = with_inner(R"("name":"n")", R"(,"labels":{"k":")" + long_a + "\"}" + tail)},
      {.name = "fails after it", .text = with_inner(R"("name":")" + long_a + "\"", R"(,"stage":"idle"})")},
      {.name = "trailing bytes", .text = with_inner(R"("name":")" + long_a + "\"", tail + "x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = parse_record<Sample>(c.text);
    std::string owner = c.text;
    const char* buffer = owner.data();
    const auto got = parse_record_taking<Sample>(owner, owner, 16);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!got) {
      EXPECT_EQ(got.error().text, expected.error().text);
      EXPECT_EQ(owner, c.text);
      continue;
    }
    EXPECT_EQ(*got, *expected);
    EXPECT_EQ(owner.empty(), c.taken);
    const bool holds_buffer = got->inner.name.data() == buffer || (got->inner.note && got->inner.note->data() == buffer);
    EXPECT_EQ(holds_buffer, c.taken);
  }
}

TEST(JsonRecordValues, GenericValuesSortKeysAndKeepLastDuplicate) {
  auto v = parse_value(R"({"b":1,"a":{"d":[true,null,-2,0.5],"c":"x"},"b":3, "\u00e9":{}})");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(dump_compact(*v), "{\"a\":{\"c\":\"x\",\"d\":[true,null,-2,0.5]},\"b\":3,\"\xc3\xa9\":{}}");
  EXPECT_EQ(error_of(parse_value("{\"a\":1}\n x")), "trailing characters at line 2 column 2");
  EXPECT_EQ(error_of(parse_value("")), "EOF while parsing a value at line 1 column 0");
  EXPECT_TRUE(parse_value("-0")->is_number_float());

  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(error_of(parse_value(deep)), "recursion limit exceeded at line 1 column 128");
  std::string ok_depth(100, '[');
  ok_depth += std::string(100, ']');
  EXPECT_TRUE(parse_value(ok_depth));

  auto ordered = parse_ordered(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(dump_compact(*ordered), R"({"b":3,"a":2})");
}

TEST(JsonRecordValues, FromValueUsesTheSameRulesWithoutPositions) {
  Value v = {{"name", 1}, {"flag", true}};
  EXPECT_EQ(error_of(from_value<Inner>(v)), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of(from_value<Inner>(Value{{"name", "a"}})), "missing field `flag`");
  EXPECT_EQ(error_of(from_value<Numbers>(Value{{"maybe", 1.0}})), "invalid type: floating point `1.0`, expected i32");
  auto ok = from_value<Inner>(Value{{"name", "n"}, {"flag", true}, {"other", {1, 2}}});
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, (Inner{"n", std::nullopt, true}));
  auto from_ordered = from_value<Inner>(Ordered{{"name", "m"}, {"flag", false}});
  ASSERT_TRUE(from_ordered);
  EXPECT_EQ(from_ordered->name, "m");
}

TEST(JsonRecordValues, PrefixReportsBytesUsed) {
  std::size_t used = 0;
  auto r = parse_record_prefix<Inner>("  {\"name\":\"a\",\"flag\":true}  trailing", used);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(used, 26u);
  EXPECT_EQ(error_of(parse_record_prefix<Inner>("{\"name\":\"a\"}", used)), "missing field `flag` at line 1 column 12");
}

TEST(JsonRecordValues, CustomCodecReadsAndWrites) {
  Holder h{{{"x", 1}, {"y", 2}}};
  EXPECT_EQ(to_compact(h), R"({"tags":[["x",1],["y",2]]})");
  auto back = parse_record<Holder>(to_compact(h));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->tags, h.tags);
  EXPECT_EQ(error_of(parse_record<Holder>(R"({"tags":[["x",1],{"k":2}]})")),
            "expected [kind, n] at line 1 column 24");
}

Sample sample() {
  Sample s;
  s.version = 1;
  s.inner = {"caf\xc3\xa9 \"quoted\" back\\slash", std::string("ctl\x01\x1f\b\f\n\r\t\x7f"), true};
  s.stage = Stage::RetryRequired;
  s.items = {{"a", std::nullopt, false}, {"b", "n", true}};
  s.extra = std::nullopt;
  s.labels = {{"z", "last"}, {"a", "first"}};
  s.data = Value::parse(R"({"y":[],"x":{},"n":null,"big":18446744073709551615,"neg":-5})");
  s.ratio = 0.1;
  s.delta = -42;
  s.count = std::nullopt;
  s.floats = {1.0, -0.0, 1e21, 1e-7, 2.5e-5, 123.456, 1e15, 5e-324, std::numeric_limits<double>::quiet_NaN(),
              std::numeric_limits<double>::infinity()};
  return s;
}

TEST(JsonRecordWriting, PrettyIsByteExact) {
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"inner\": {\n"
      "    \"name\": \"caf\xc3\xa9 \\\"quoted\\\" back\\\\slash\",\n"
      "    \"note\": \"ctl\\u0001\\u001f\\b\\f\\n\\r\\t\x7f\",\n"
      "    \"flag\": true\n"
      "  },\n"
      "  \"stage\": \"retry-required\",\n"
      "  \"items\": [\n"
      "    {\n"
      "      \"name\": \"a\",\n"
      "      \"flag\": false\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"b\",\n"
      "      \"note\": \"n\",\n"
      "      \"flag\": true\n"
      "    }\n"
      "  ],\n"
      "  \"labels\": {\n"
      "    \"a\": \"first\",\n"
      "    \"z\": \"last\"\n"
      "  },\n"
      "  \"data\": {\n"
      "    \"big\": 18446744073709551615,\n"
      "    \"n\": null,\n"
      "    \"neg\": -5,\n"
      "    \"x\": {},\n"
      "    \"y\": []\n"
      "  },\n"
      "  \"ratio\": 0.1,\n"
      "  \"delta\": -42,\n"
      "  \"count\": null,\n"
      "  \"floats\": [\n"
      "    1.0,\n"
      "    -0.0,\n"
      "    1e21,\n"
      "    1e-7,\n"
      "    2.5e-5,\n"
      "    123.456,\n"
      "    1e15,\n"
      "    5e-324,\n"
      "    null,\n"
      "    null\n"
      "  ]\n"
      "}";
  EXPECT_EQ(to_pretty(sample()), expected);
  // The direct writer and the DOM printer agree.
  EXPECT_EQ(dump_pretty(to_ordered(sample())), expected);
  EXPECT_EQ(dump_compact(to_ordered(sample())), to_compact(sample()));
}

TEST(JsonRecordWriting, CompactAndEmptyContainers) {
  Sample s;
  s.items = {};
  EXPECT_EQ(to_compact(s),
            R"({"version":0,"inner":{"name":"","flag":false},"stage":"idle","items":[],"labels":{},"data":null,)"
            R"("ratio":0.0,"delta":0,"count":null,"floats":[]})");
  EXPECT_EQ(to_pretty(Inner{}), "{\n  \"name\": \"\",\n  \"flag\": false\n}");
  EXPECT_EQ(to_pretty(std::map<std::string, Value>{}), "{}");
  EXPECT_EQ(dump_pretty(Ordered::object()), "{}");
  EXPECT_EQ(dump_pretty(Value::array()), "[]");
  EXPECT_EQ(dump_pretty(Value("x")), "\"x\"");
  EXPECT_EQ(dump_compact(Value("bad\xff")), "\"bad\xef\xbf\xbd\"");
}

TEST(JsonRecordWriting, RoundTripKeepsEveryField) {
  Sample s = sample();
  s.floats = {1.0, 0.1, 1e300, -3.556169393814842e-26};
  s.extra = Inner{"e", std::nullopt, false};
  s.count = 7;
  auto back = parse_record<Sample>(to_pretty(s));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, s);
  EXPECT_EQ(to_compact(*back), to_compact(s));
  EXPECT_EQ(to_value(s)["inner"]["name"], s.inner.name);
}

}  // namespace
}  // namespace velk::common::json
