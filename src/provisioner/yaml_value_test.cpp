#include "provisioner/yaml_value.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provisioner/yaml_test_support.h"

namespace velk::provisioner {
namespace {

using Kind = YamlValue::Kind;
using test::parsed;

TEST(ResolvePlainScalar, FollowsTheCoreSchema) {
  struct Case {
    std::string text;
    Kind kind;
    std::string canonical;
  };
  const std::vector<Case> cases{
      {"~", Kind::Null, ""},           {"null", Kind::Null, ""},         {"NULL", Kind::Null, ""},
      {"nULL", Kind::String, "nULL"},  {"True", Kind::Bool, ""},         {"yes", Kind::String, "yes"},
      {"off", Kind::String, "off"},    {"42", Kind::Int, "42"},          {"-042", Kind::Int, "-42"},
      {"+7", Kind::Int, "7"},          {"0x1F", Kind::Int, "31"},        {"0o17", Kind::Int, "15"},
      {"0x", Kind::String, "0x"},      {"1_000", Kind::String, "1_000"}, {"1.50", Kind::Float, "1.5"},
      {"1e3", Kind::Float, "1000.0"},  {".5", Kind::Float, "0.5"},       {"1.", Kind::Float, "1.0"},
      {".Inf", Kind::Float, ".inf"},   {"-.inf", Kind::Float, "-.inf"},  {".NaN", Kind::Float, ".nan"},
      {"3:20", Kind::String, "3:20"},  {"1.2.3", Kind::String, "1.2.3"},
      {"18446744073709551615", Kind::Int, "18446744073709551615"},
      {"18446744073709551616", Kind::Float, "18446744073709551616.0"},
  };
  for (const Case& c : cases) {
    const YamlValue v = resolve_plain_scalar(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    if (c.kind != Kind::Null && c.kind != Kind::Bool) {
      EXPECT_EQ(v.text(), c.canonical) << c.text;
    }
  }
}

TEST(YamlValueMapping, RemoveMovesTheLastKeyIntoThePlace) {
  YamlValue model = parsed("provider: p\ndefault: d\nbase_url: u\napi_mode: m\n");
  model.remove("default");
  EXPECT_EQ(model, parsed("provider: p\napi_mode: m\nbase_url: u\n"));
  model.remove("absent");
  model.remove("base_url");
  EXPECT_EQ(model, parsed("provider: p\napi_mode: m\n"));
  model.set("provider", YamlValue::string("q"));
  model.set("new", YamlValue::string("n"));
  EXPECT_EQ(model, parsed("provider: q\napi_mode: m\nnew: n\n"));
}

TEST(YamlValueMapping, KeysAreMatchedAsStringsOnly) {
  const YamlValue root = parsed("42: number\n'42': text\n!t key: tagged\n");
  ASSERT_NE(root.find("42"), nullptr);
  EXPECT_EQ(*root.find("42"), YamlValue::string("text"));
  EXPECT_EQ(root.find("key"), nullptr);
}

}  // namespace
}  // namespace velk::provisioner
