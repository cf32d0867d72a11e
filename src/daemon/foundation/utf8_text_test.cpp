#include "daemon/foundation/utf8_text.h"

#include <gtest/gtest.h>

namespace velk::daemon::foundation {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + kFffd + "b"},
      {"\xC3", kFffd},                               // cut short at the end
      {"\xE2\x82" "x", kFffd + "x"},                 // one replacement for the valid prefix
      {"\xF0\x9F\x98", kFffd},
      {"\xC0\x80", kFffd + kFffd},                   // overlong: each byte on its own
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},       // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\x80\x80", kFffd + kFffd},
      {"\xE2\x28\xA1", kFffd + "(" + kFffd},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(decode_utf8_lossy(bytes), expected);
}

TEST(TrimWhitespace, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \n", "a b"},
      {"\t\r\n\v\f", ""},
      {"\xC2\x85" "x\xE2\x80\xA8", "x"},          // NEL and LINE SEPARATOR
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not White_Space
      {"x\xFF ", "x\xFF"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(trim_whitespace(text), expected);
}

}  // namespace
}  // namespace velk::daemon::foundation
