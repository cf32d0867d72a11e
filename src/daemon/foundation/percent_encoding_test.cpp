#include "daemon/foundation/percent_encoding.h"

#include <gtest/gtest.h>

namespace velk::daemon::foundation {
namespace {

TEST(PercentEncoding, KeptBytesStayAndOthersBecomeUpperCaseHex) {
  const auto letters_only = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
  EXPECT_EQ(percent_encode("ab c/\xc3\xa9z", letters_only), "ab%20c%2F%C3%A9z");
  EXPECT_EQ(percent_encode(std::string_view("a\0", 2), letters_only), "a%00");
  EXPECT_EQ(percent_encode("", letters_only), "");
  std::string out = "x";
  append_percent_encoded(out, 0xff);
  EXPECT_EQ(out, "x%FF");
}

}  // namespace
}  // namespace velk::daemon::foundation
