#include "common/redact.h"

#include <gtest/gtest.h>

namespace velk::common {
namespace {

struct RedactCase {
  std::string name;
  std::string input;
  std::string expected;
};

class RedactTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTest, ReplacesWholeTextWhenAMarkerAppearsAnywhere) {
  EXPECT_EQ(redact_secret_like_text(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactTest,
    ::testing::Values(
        RedactCase{.name = "Psk", .input = "Invalid PSK", .expected = "<redacted>"},
        RedactCase{.name = "Token", .input = "API_Token missing", .expected = "<redacted>"},
        RedactCase{.name = "NoMarker", .input = "connection refused", .expected = "connection refused"},
        RedactCase{.name = "Empty", .input = "", .expected = ""},
        RedactCase{.name = "Passphrase", .input = "wrong passphrase", .expected = "<redacted>"},
        RedactCase{.name = "Password", .input = "PASSWORD rejected", .expected = "<redacted>"},
        RedactCase{.name = "SecretInMixedCase", .input = "client SeCrEt expired", .expected = "<redacted>"},
        RedactCase{.name = "MarkerInsideAWord", .input = "monkey business", .expected = "<redacted>"},
        RedactCase{.name = "SplitMarker", .input = "tok en", .expected = "tok en"},
        RedactCase{.name = "SplitKey", .input = "Ke y", .expected = "Ke y"},
        // Only ASCII letters are lower-cased; the case of the rest is kept as given.
        RedactCase{.name = "NonAsciiKeptAsGiven", .input = "Ünïcode Ärger", .expected = "Ünïcode Ärger"},
        RedactCase{.name = "NonAsciiLetterIsNoMarker", .input = "K\xC3\x89Y", .expected = "K\xC3\x89Y"},  // É is not E
        RedactCase{.name = "MarkerOnALaterLine", .input = "line one\nline two KEY", .expected = "<redacted>"}),
    [](const ::testing::TestParamInfo<RedactCase>& info) { return info.param.name; });

TEST(RedactQuotedValues, HidesEveryQuotedSpanIncludingEscapedQuotes) {
  EXPECT_EQ(redact_quoted_values(R"(invalid type: string "cred\"ential", expected u16 at line 1 column 9)"),
            R"(invalid type: string "<redacted>", expected u16 at line 1 column 9)");
  EXPECT_EQ(redact_quoted_values("missing field `device_id` at line 3 column 1"),
            "missing field `device_id` at line 3 column 1");
  EXPECT_EQ(redact_quoted_values(R"(a "x" b "y)"), R"(a "<redacted>" b "<redacted>")");
}

}  // namespace
}  // namespace velk::common
