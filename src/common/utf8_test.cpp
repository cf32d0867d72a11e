#include "common/utf8.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace velk::common {
namespace {

struct Utf8Case {
  std::string label;
  std::string bytes;
  bool valid;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, AcceptsOnlyWellFormedText) { EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(Utf8Case{"Empty", "", true},
                      Utf8Case{"Ascii", "hello\n", true},
                      Utf8Case{"TwoByte", "d\xC3\xA4", true},
                      Utf8Case{"ThreeByte", "\xE2\x82\xAC", true},
                      Utf8Case{"FourByte", "\xF0\x9F\x98\x80", true},
                      Utf8Case{"LargestScalar", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"NulByteIsText", std::string("a\0b", 3), true},
                      Utf8Case{"LoneContinuation", "\x80", false},
                      Utf8Case{"InvalidLead", "\xFF", false},
                      Utf8Case{"OverlongSlash", "\xC0\xAF", false},
                      Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", false},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", false},
                      Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", false},
                      Utf8Case{"TruncatedAtEnd", "ab\xE2\x82", false},
                      Utf8Case{"BadContinuation", "\xE2\x28\xA1", false},
                      Utf8Case{"MixedTextThenInvalid", "plain \xC3\xA4 text \xC0\xAF", false},
                      Utf8Case{"MixedText", "plain \xC3\xA4 text \xE2\x82\xAC end", true}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return info.param.label; });

// ASCII is taken 32 bytes or a word at a time: a sequence, whole or broken, is judged alike at
// every offset within and across those blocks.
TEST(Utf8, SequencesAreJudgedAlikeAtEveryOffset) {
  const std::pair<std::string, bool> sequences[] = {
      {"\xC3\xA4", true}, {"\xF0\x9F\x98\x80", true}, {"\xC0\xAF", false}, {"\xE2\x82", false}, {"\x80", false}};
  for (const auto& [sequence, valid] : sequences) {
    for (std::size_t before = 0; before < 70; ++before) {
      for (std::size_t after : {0u, 3u, 9u, 40u}) {
        EXPECT_EQ(is_valid_utf8(std::string(before, 'a') + sequence + std::string(after, 'z')),
                  valid)
            << before << " " << after;
      }
    }
  }
}

}  // namespace
}  // namespace velk::common
