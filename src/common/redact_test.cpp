#include "common/redact.h"

#include <gtest/gtest.h>

namespace velk::common {
namespace {

struct RedactCase {
  std::string input;
  std::string expected;
};

class RedactTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTest, ReplacesWholeTextWhenAMarkerAppearsAnywhere) {
  EXPECT_EQ(redact_secret_like_text(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactTest,
    ::testing::Values(RedactCase{"Invalid PSK", "<redacted>"},
                      RedactCase{"API_Token missing", "<redacted>"},
                      RedactCase{"connection refused", "connection refused"},
                      RedactCase{"", ""},
                      RedactCase{"wrong passphrase", "<redacted>"},
                      RedactCase{"PASSWORD rejected", "<redacted>"},
                      RedactCase{"client SeCrEt expired", "<redacted>"},
                      RedactCase{"monkey business", "<redacted>"},  // inside a longer word
                      RedactCase{"tok en", "tok en"},                 // split marker does not count
                      RedactCase{"Ke y", "Ke y"},
                      // Only ASCII letters are lower-cased; the case of the rest is kept as given.
                      RedactCase{"Ünïcode Ärger", "Ünïcode Ärger"},
                      RedactCase{"K\xC3\x89Y", "K\xC3\x89Y"},  // É is not E
                      RedactCase{"line one\nline two KEY", "<redacted>"}));

TEST(RedactQuotedValues, HidesEveryQuotedSpanIncludingEscapedQuotes) {
  EXPECT_EQ(redact_quoted_values(R"(invalid type: string "cred\"ential", expected u16 at line 1 column 9)"),
            R"(invalid type: string "<redacted>", expected u16 at line 1 column 9)");
  EXPECT_EQ(redact_quoted_values("missing field `device_id` at line 3 column 1"),
            "missing field `device_id` at line 3 column 1");
  EXPECT_EQ(redact_quoted_values(R"(a "x" b "y)"), R"(a "<redacted>" b "<redacted>")");
}

}  // namespace
}  // namespace velk::common
