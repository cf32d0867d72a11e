#include "daemon/foundation/request_signature.h"

#include <cctype>

#include <gtest/gtest.h>

namespace velk::daemon::foundation {
namespace {

struct SigningCase {
  const char* name;
  std::string credential, method, path, body, nonce, timestamp;
  std::string canonical, signature;
};

// Reference values computed independently (Python hmac/hashlib).
const SigningCase kSigningCases[] = {
    {.name = "claim_post_with_blank_after_credential",
     .credential = "secret-credential ",
     .method = " post",
     .path = "/api/v1/devices/dev-1/jobs/claim-next",
     .body = "{}",
     .nonce = "00112233445566778899aabbccddeeff",
     .timestamp = "1700000000",
     .canonical = "POST\n/api/v1/devices/dev-1/jobs/claim-next\n"
                  "44136FA355B3678A1146AD16F7E8649E94FB4FC21FE77E8310C060F61CAAFF8A\n"
                  "00112233445566778899aabbccddeeff\n1700000000",
     .signature = "59C8D1A3E1197DDBF3D10E3421FC4D3003018663CE5C16B4D5F5BBD7FD265669"},
    {.name = "get_hashes_empty_input_and_signs_unencoded_id",
     .credential = "secret-credential ",
     .method = "get",
     .path = "/api/v1/devices/dev-1/gateway-turns/turn 7/signals",
     .body = "",
     .nonce = "0123456789abcdef0123456789abcdef",
     .timestamp = "42",
     .canonical = "GET\n/api/v1/devices/dev-1/gateway-turns/turn 7/signals\n"
                  "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855\n"
                  "0123456789abcdef0123456789abcdef\n42",
     .signature = "BE031C81850858292C0742F62C273BD945FAC36A2CAD4EA643ABD844E0278DC0"},
    {.name = "key_longer_than_a_block_is_hashed_first",
     .credential = std::string(100, 'k'),
     .method = "PUT",
     .path = "/api/v1/devices/dev-1/gateway-turns/t1/ondrel-run-id",
     .body = R"({"ondrelRunId":"run-1"})",
     .nonce = "ffffffffffffffffffffffffffffffff",
     .timestamp = "0",
     .canonical = "PUT\n/api/v1/devices/dev-1/gateway-turns/t1/ondrel-run-id\n"
                  "8BEC01E429B17703B200D2C218CA312E10320B5FA1F8641E54A17049F0769EE5\n"
                  "ffffffffffffffffffffffffffffffff\n0",
     .signature = "08BBF2FF587E180FD48741963C34C452B36B178D86266524249D8F9AC6EFB22B"},
};

class SigningTable : public ::testing::TestWithParam<SigningCase> {};

TEST_P(SigningTable, CanonicalTextAndSignatureArePinned) {
  const auto& c = GetParam();
  const std::string hash = sha256_hex_upper(c.body);
  EXPECT_EQ(canonical_request_text(c.method, c.path, hash, c.nonce, c.timestamp), c.canonical);
  EXPECT_EQ(compute_request_signature(c.credential, c.method, c.path, hash, c.nonce, c.timestamp), c.signature);
}

INSTANTIATE_TEST_SUITE_P(Cases, SigningTable, ::testing::ValuesIn(kSigningCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestSignature, LowerCaseHashAndUnicodeSpacesDoNotChangeTheSignature) {
  const auto& c = kSigningCases[0];
  std::string hash = sha256_hex_upper(c.body);
  for (char& ch : hash) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // U+00A0 and U+3000 around the values are white space too.
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  EXPECT_EQ(compute_request_signature(nbsp + "secret-credential" + ideographic, c.method, c.path + nbsp, hash,
                                      c.nonce, ideographic + c.timestamp),
            c.signature);
}

}  // namespace
}  // namespace velk::daemon::foundation
