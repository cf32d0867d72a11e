// Reading records: errors that name the fault and its place, records in array form, generic
// values, reads of a prefix and from values, and a codec of a value's own.
#include "common/json_record.h"

#include <gtest/gtest.h>

#include "common/json_record_test_support.h"

namespace velk::common::json {
namespace {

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

}  // namespace
}  // namespace velk::common::json
