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

// Text read in pieces: a character the piece's end cuts is told from a fault, wherever it falls
// among the blocks ASCII is passed in.
TEST(Utf8, APieceCutInACharacterIsToldFromAFault) {
  const std::string characters[] = {"\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const auto& character : characters) {
    for (std::size_t before = 0; before < 70; ++before) {
      const std::string text = std::string(before, 'a') + "\xC3\xA4" + std::string(before % 7, 'b');
      for (std::size_t cut = 1; cut < character.size(); ++cut) {
        const auto scan = scan_utf8_prefix(text + character.substr(0, cut));
        EXPECT_EQ(scan.whole, text.size()) << before << " " << cut;
        EXPECT_TRUE(scan.cut) << before << " " << cut;
      }
      const auto whole = scan_utf8_prefix(text + character);
      EXPECT_EQ(whole.whole, text.size() + character.size());
      EXPECT_FALSE(whole.cut);
      // A cut start followed by anything else is a fault, not a cut.
      const auto broken = scan_utf8_prefix(text + character.substr(0, 1) + "x");
      EXPECT_EQ(broken.whole, text.size());
      EXPECT_FALSE(broken.cut);
    }
  }
  EXPECT_FALSE(scan_utf8_prefix("ab\x80").cut);
  EXPECT_EQ(scan_utf8_prefix("ab\x80").whole, 2u);
}

}  // namespace
}  // namespace velk::common
