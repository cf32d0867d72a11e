#include "provisioner/yaml_document.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provisioner/yaml_test_support.h"

namespace velk::provisioner {
namespace {

using Kind = YamlValue::Kind;
using test::parsed;

TEST(ParseYamlDocument, QuotedScalarsAreTextAndTagsAreKept) {
  const YamlValue root = parsed("a: 5\nb: \"5\"\nc: !foo 5\nd: !!str 7\ne:\nf: !bar {x: 1}\ng: ! 5\n");
  ASSERT_TRUE(root.is_mapping());
  EXPECT_EQ(*root.find("a"), YamlValue::integer("5"));
  EXPECT_EQ(*root.find("b"), YamlValue::string("5"));
  EXPECT_EQ(*root.find("c"), YamlValue::tagged("!foo", YamlValue::string("5")));
  EXPECT_EQ(root.find("d")->kind(), Kind::Tagged);
  EXPECT_EQ(root.find("e")->kind(), Kind::Null);
  EXPECT_EQ(root.find("f")->kind(), Kind::Tagged);
  EXPECT_TRUE(root.find("f")->untagged().is_mapping());
  EXPECT_EQ(*root.find("g"), YamlValue::string("5"));
}

TEST(ParseYamlDocument, RejectsDuplicateKeysAndSeveralDocuments) {
  auto duplicate = parse_yaml_document("a: 1\nb: 2\na: 3\n");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().to_string(), "duplicate entry with key \"a\" at line 3 column 1");
  auto two = parse_yaml_document("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().to_string(), "deserializing from YAML containing more than one document is not supported");
  auto broken = parse_yaml_document("a: [1, 2\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().to_string().find("line"), std::string::npos) << broken.error().to_string();
}

// Texts that once made the reader loop forever or expand aliases without bound.
TEST(ParseYamlDocument, HostileTextsEndInAnError) {
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < 9; ++level) {
    const std::string prev = "*a" + std::to_string(level - 1);
    laughs += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + prev;
    for (int i = 1; i < 10; ++i) laughs += ", " + prev;
    laughs += "]\n";
  }
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {",", "deserializing from YAML containing more than one document is not supported"},
      {"[1],\n", "deserializing from YAML containing more than one document is not supported"},
      {"---\n,\n", "deserializing from YAML containing more than one document is not supported"},
      {laughs, "repetition limit exceeded"},
      {std::string("a: 1\nb: nu\0N\n", 13), "NUL characters are not allowed at line 2 column 6"},
      {std::string("\x0f\0\0\0a: 1\n", 9), "NUL characters are not allowed at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto value = parse_yaml_document(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().to_string(), c.error) << c.text;
  }
}

TEST(ParseYamlDocument, DuplicateKeysAreFoundByValue) {
  const struct {
    std::string text;
    std::optional<std::string> error;  // none: reads
  } cases[] = {
      {"1: a\n'1': b\n1.0: c\ntrue: d\n~: e\n'': f\n", std::nullopt},
      {"true: a\nTrue: b\n", "duplicate entry with key true at line 2 column 1"},
      {"0x10: a\n16: b\n", "duplicate entry with key 16 at line 2 column 1"},
      {"~: a\nnull: b\n", "duplicate entry with key null at line 2 column 1"},
      {"!t k: a\n!u k: b\nk: c\n", std::nullopt},
      {"!t k: a\n!t k: b\n", "duplicate entry with key of a collection or tagged value at line 2 column 1"},
      {"[a, b]: 1\n[a, b]: 2\n", "duplicate entry with key of a collection or tagged value at line 2 column 1"},
      {"[a, b]: 1\n[ab]: 2\n{a: b}: 3\n{a: [b]}: 4\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = parse_yaml_document(c.text);
    if (!c.error) {
      EXPECT_TRUE(value.has_value()) << c.text << ": " << (value ? "" : value.error().to_string());
      continue;
    }
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().to_string(), *c.error) << c.text;
  }

  std::string many;
  for (int i = 0; i < 5000; ++i) many += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  ASSERT_EQ(parsed(many).entries().size(), 5000u);
  auto repeated = parse_yaml_document(many + "key7: again\n");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().to_string(), "duplicate entry with key \"key7\" at line 5001 column 1");
}

TEST(ParseYamlDocument, EscapesGiveUtf8) {
  const YamlValue root = parsed("a: \"x\\Ny\\_z\\L\\x85\"\nb: !t \"\\_\"\n");
  EXPECT_EQ(*root.find("a"), YamlValue::string("x\u0085y\u00a0z\u2028\u0085"));
  EXPECT_EQ(*root.find("b"), YamlValue::tagged("!t", YamlValue::string("\u00a0")));
}

TEST(ParseYamlDocument, AliasesAreCopiedOut) {
  const YamlValue root = parsed("base: &b {k: v, n: [1, 2]}\nfirst: *b\nsecond: *b\n");
  ASSERT_NE(root.find("second"), nullptr);
  EXPECT_EQ(*root.find("second"), *root.find("base"));
  EXPECT_EQ(*root.find("first"), *root.find("base"));
}

TEST(EmitYamlDocument, WrittenTextReadsBackAsTheSameTree) {
  const YamlValue original = parsed(R"(
plain: text
numberish: ["1.10", "0755", "42", "1e3", ".inf", "0x1F", "3:20", "1_000"]
wordish: ["yes", "No", "on", "OFF", "true", "null", "~", "", " spaced ", "y", "<<"]
real: [1.10, 0755, 42, -7, .nan, -.inf, true, false, null]
text: "line one\nline two"
symbols: ["a: b", "#x", "- x", "{x", "[y", "*z", "&w", "!v", "%u", "@t", "`s", "'q", "\"d"]
unicode: héllo wörld
tagged: !custom {inner: !other 5, quoted: !str2 "7"}
core_tagged: !!str 12
? [complex, key]
: value
42: number key
null: null key
nested: {empty_map: {}, empty_list: [], deep: [[1, [2, {k: v}]]]}
)");
  auto text = emit_yaml_document(original);
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  EXPECT_EQ(parsed(*text), original) << *text;
  EXPECT_NE(text->find("\"1.10\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"yes\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"null\""), std::string::npos) << *text;
}

TEST(EmitYamlDocument, OddTextsTheReaderGivesBackStayReadable) {
  // A "!" at the very end of a text reads with the bare core tag prefix as its tag; a lone
  // carriage return reads as text, not as a line break; tagged collections may be keys; a key
  // written with escapes may be longer than the 1024 characters a key without "? " may take.
  const std::vector<std::string> texts{"c: !",
                                       "c: !\n",
                                       "c: !!str",
                                       "c: !<tag:yaml.org,2002:> x\n",
                                       "c: !x",
                                       "\r",
                                       "a: \"x\\ry\"\n",
                                       "a: \"\\t\\x01\\x7f\"\n",
                                       "a: \"x\\Ny\\_z\"\n",
                                       "\\N: !t \"\\_\"\n",
                                       "? !t [a, b]\n: v\nk: w\n",
                                       "? !t {a: [b]}\n: v\n",
                                       "{x,!m: [a]}\n",
                                       "\"" + std::string(300, '\x1a') + "\": v\n"};
  for (const std::string& text : texts) {
    const YamlValue original = parsed(text);
    auto written = emit_yaml_document(original);
    ASSERT_TRUE(written.has_value()) << text;
    auto again = parse_yaml_document(*written);
    ASSERT_TRUE(again.has_value()) << text << " wrote " << *written << ": " << again.error().to_string();
    EXPECT_EQ(*again, original) << text << " wrote " << *written;
  }
}

}  // namespace
}  // namespace velk::provisioner
