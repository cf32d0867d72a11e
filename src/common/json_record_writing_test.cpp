// Writing records: the pretty form byte for byte, the compact form and empty containers, and a
// round trip that keeps every field.
#include "common/json_record.h"

#include <limits>

#include <gtest/gtest.h>

#include "common/json_record_test_support.h"

namespace velk::common::json {
namespace {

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
