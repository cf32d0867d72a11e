#include "daemon/updates/artifact_checks.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/update_signing.h"

namespace velk::daemon::updates {
namespace {

using foundation::base64_encode;

constexpr std::string_view kBytes = "artifact bytes";
// SHA-256 of "artifact bytes".
const std::string kDigest = sha256_hex(kBytes);

std::string status_text(const foundation::Status& status) { return status ? "<ok>" : status.error().to_string(); }

TEST(ArtifactSha256, ExpectedValueIsTrimmedAndLowerCasedOnly) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string expected, error;
  };
  for (const auto& c : std::vector<Case>{
           {kDigest, ""},
           {upper, ""},
           {kDigest + "\n", ""},
           {" \t" + kDigest + "\u3000", ""},
           {"sha256:" + upper, fmt::format("update artifact sha256 mismatch: expected sha256:{}, got {}", kDigest, kDigest)},
           {kDigest.substr(1), fmt::format("update artifact sha256 mismatch: expected {}, got {}", kDigest.substr(1), kDigest)},
           {"", fmt::format("update artifact sha256 mismatch: expected , got {}", kDigest)},
       }) {
    EXPECT_EQ(status_text(verify_update_artifact_sha256(kBytes, c.expected)), c.error.empty() ? "<ok>" : c.error) << c.expected;
  }
}

TEST(ArtifactSignature, CheckedOnlyUnderAVerifiedManifest) {
  const auto key = testing::make_ed25519_key_pair();
  const auto other = testing::make_ed25519_key_pair();
  Ed25519PublicKey verifying{};
  std::copy(key.public_key.begin(), key.public_key.end(), verifying.begin());
  const std::string good = base64_encode(testing::ed25519_sign(key, kBytes));
  const auto component = [](std::optional<std::string> signature) {
    return UpdateManifestComponent{"velk-ble", "2.1.0", std::nullopt, std::nullopt, std::move(signature), std::nullopt};
  };
  const std::string missing =
      "update manifest component 'velk-ble' is missing artifact_signature metadata required by the configured trust key";
  struct Case {
    std::string name;
    std::optional<std::string> signature;
    std::string error;  // a prefix when it ends in ": "
  };
  for (const auto& c : std::vector<Case>{
           {"good", good, "<ok>"},
           {"good with blanks around", " " + good + "\n", "<ok>"},
           {"absent", std::nullopt, missing},
           {"blank", " \n", missing},
           {"not base64", "@@@@", "failed to decode artifact signature for component 'velk-ble': "},
           {"text cut mid-character", good.substr(0, 87), "failed to decode artifact signature for component 'velk-ble': "},
           {"cut short", good.substr(0, 64), "invalid artifact signature length for component 'velk-ble': expected 64 bytes, got 48"},
           {"another key", base64_encode(testing::ed25519_sign(other, kBytes)),
            "artifact signature verification failed for component 'velk-ble': "},
           {"another artifact", base64_encode(testing::ed25519_sign(key, "other bytes")),
            "artifact signature verification failed for component 'velk-ble': "},
       }) {
    const std::string got = status_text(verify_update_artifact_signature(kBytes, component(c.signature), verifying));
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error) && got.size() > c.error.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
    // Without a verifying key the signature is not looked at.
    EXPECT_EQ(status_text(verify_update_artifact_signature(kBytes, component(c.signature), std::nullopt)), "<ok>") << c.name;
  }
}

}  // namespace
}  // namespace velk::daemon::updates
