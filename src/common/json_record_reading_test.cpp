// What a record read gives: options, nulls and unknown keys, kept keys, strings at every offset of
// the blocks they are read in, numbers in range, enum texts, maps, and a long string that takes
// over the text it lies in.
#include "common/json_record.h"

#include <limits>

#include <gtest/gtest.h>

#include "common/json_record_test_support.h"

namespace velk::common::json {
namespace {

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

}  // namespace
}  // namespace velk::common::json
