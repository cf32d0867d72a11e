#include "daemon/foundation/text.h"

#include <gtest/gtest.h>

namespace velk::daemon::foundation {
namespace {

struct TruncateCase {
  std::string text;
  std::size_t limit;
  std::string expected;
};

TEST(TruncateText, CutsAfterLimitCharactersNeverInsideOne) {
  const TruncateCase cases[] = {
      {"abcdef", 3, "abc..."},
      {"abc", 3, "abc"},
      {"", 0, ""},
      {"x", 0, "..."},
      {"", 5, ""},
      // Two-, three- and four-byte characters count as one each.
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9..."},
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC..."},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80..."},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"a\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 3, "a\xE6\x97\xA5\xE6\x9C\xAC..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_text(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
  }
}

TEST(TruncateText, StrayBytesCountAsOneCharacterEach) {
  EXPECT_EQ(truncate_text("\xFF\xFE" "abc", 2), "\xFF\xFE...");
  EXPECT_EQ(truncate_text("ab\xE2\x82", 3), "ab\xE2...");
}

TEST(HtmlEscapeText, EscapesAmpersandFirstAndKeepsApostrophe) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
      {"&lt;", "&amp;lt;"},
      {"it's > 2", "it's &gt; 2"},
      {"", ""},
      {"\xC3\xA9<", "\xC3\xA9&lt;"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(html_escape_text(text), expected) << text;
}

TEST(FirstNonEmptyLine, SkipsBlankLinesAndTrims) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\n  \n  version 1.2  \r\n", "version 1.2"},
      {"   \t\r\n \n", std::nullopt},
      {"", std::nullopt},
      {"first\nsecond", "first"},
      {"\r\n\r\nlast", "last"},
      {"\xC2\xA0\xE3\x80\x80 wide \xE2\x80\x83\nnext", "wide"},  // Unicode blanks are trimmed
      {"a\rb\n", "a\rb"},                                          // a lone CR does not split
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(first_non_empty_line(text), expected) << text;
}

TEST(SplitLines, SplitsAtLineFeedsOnly) {
  const std::pair<std::string, std::vector<std::string_view>> cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\n\ntwo", {"one", "", "two"}},
      {"a\rb\n\n", {"a\rb", ""}},  // a lone CR stays; only the last feed ends without a line
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(split_lines(text), expected) << text;
}

TEST(DurationDebugText, LargestUnitAndFractionWithoutTrailingZeros) {
  using namespace std::chrono;
  const std::pair<nanoseconds, std::string> cases[] = {
      {seconds(60), "60s"},         {seconds(15), "15s"},       {milliseconds(1500), "1.5s"},
      {milliseconds(300), "300ms"}, {microseconds(1001), "1.001ms"}, {nanoseconds(12'500), "12.5\u00b5s"},
      {nanoseconds(7), "7ns"},      {nanoseconds(0), "0ns"},    {nanoseconds(1'000'000'001), "1.000000001s"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(duration_debug_text(duration), text);
}

}  // namespace
}  // namespace velk::daemon::foundation
