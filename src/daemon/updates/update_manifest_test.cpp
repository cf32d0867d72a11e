#include "daemon/updates/update_manifest.h"

#include <functional>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/fake_update_server.h"
#include "testing/nginx_server.h"
#include "testing/process_ca.h"
#include "testing/temp_dir.h"
#include "testing/update_signing.h"

namespace velk::daemon::updates {
namespace {

using namespace std::chrono_literals;
using foundation::base64_encode;
using testing::EnvelopeOptions;
using testing::TempDir;

constexpr std::string_view kManifest = R"({
  "schemaVersion": 1,
  "generatedAtUnix": 1765584000,
  "channel": "stable",
  "future": {"ignored": true},
  "components": [
    {"component": "velk-daemon", "latestVersion": "0.2.0", "artifactUrl": "https://u.test/d",
     "sha256": "ab", "artifactSignature": "c2ln", "notes": "Faster."},
    {"component": "ondrel", "latestVersion": "1.4.0"}
  ]
})";

UpdateManifest expected_manifest() {
  return UpdateManifest{.schema_version = 1,
                        .generated_at_unix = 1765584000,
                        .channel = "stable",
                        .components = {{.component = "velk-daemon",
                                        .latest_version = "0.2.0",
                                        .artifact_url = "https://u.test/d",
                                        .sha256 = "ab",
                                        .artifact_signature = "c2ln",
                                        .notes = "Faster."},
                                       {.component = "ondrel", .latest_version = "1.4.0"}}};
}

// The signature with L, the group order, added to its S half: the same point equation holds,
// but S is no longer reduced.
std::string unreduced(std::string signature) {
  static constexpr unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + order[i] + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return signature;
}

const testing::TestCa& process_ca() { return testing::process_test_ca(); }

// Every case runs twice: the manifest from a local file and from the fake server over https.
class ManifestLoad : public ::testing::TestWithParam<bool> {
 protected:
  bool remote() const { return GetParam(); }
  ManifestLoadResult load(std::string_view document, bool with_key = true) {
    dir_.write("manifest.json", document);
    server_.serve("/manifest.json", {200, std::string(document), {}});
    return load_update_manifest(source(), with_key ? std::optional(key_path_) : std::nullopt, 10s);
  }
  std::string source() const { return remote() ? server_.https_url("/manifest.json") : (dir_ / "manifest.json").string(); }

  TempDir dir_;
  testing::FakeUpdateServer server_{process_ca()};
  testing::Ed25519KeyPair key_ = testing::make_ed25519_key_pair();
  std::filesystem::path key_path_ = dir_.write("trust.pub", testing::trust_key_file_text(key_.public_key));
};

TEST_P(ManifestLoad, VerifiedEnvelopeKeepsKeyAndNamesIt) {
  for (const std::string algorithm : {"ed25519", "ED25519", "Ed25519"}) {
    auto loaded = load(testing::signed_manifest_envelope(key_, kManifest, {.key_id = "K", .algorithm = algorithm}));
    ASSERT_TRUE(loaded) << algorithm << ": " << loaded.error().message;
    EXPECT_EQ(loaded->manifest, expected_manifest());
    EXPECT_EQ(loaded->trust, (ManifestTrust{"verified", "K", "Verified signed update manifest with key K.", {}}));
    ASSERT_TRUE(loaded->verifying_key);
    EXPECT_EQ(std::string(loaded->verifying_key->begin(), loaded->verifying_key->end()), key_.public_key);
  }
  auto no_id = load(testing::signed_manifest_envelope(key_, kManifest, {.key_id = std::nullopt, .algorithm = std::nullopt}));
  ASSERT_TRUE(no_id);
  EXPECT_EQ(no_id->trust.summary, "Verified signed update manifest.");
  EXPECT_EQ(no_id->trust.signing_key_id, std::nullopt);
  auto empty_id = load(testing::signed_manifest_envelope(key_, kManifest, {.key_id = "", .algorithm = std::nullopt}));
  ASSERT_TRUE(empty_id);
  EXPECT_EQ(empty_id->trust.summary, "Verified signed update manifest with key .");
}

TEST_P(ManifestLoad, WithoutKeyBothFormsLoadWithTheirVerdicts) {
  auto plain = load(kManifest, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->manifest, expected_manifest());
  EXPECT_EQ(plain->trust,
            (ManifestTrust{"unsigned", std::nullopt, "Unsigned update manifest was loaded because no trust key is configured.",
                           {"Manifest signature verification is disabled until VELK_ONDREL_UPDATE_TRUST_PUBLIC_KEY_PATH is "
                            "configured."}}));
  EXPECT_FALSE(plain->verifying_key);

  // Neither the algorithm nor the signature is looked at without a key.
  auto envelope = load(testing::manifest_envelope_text(base64_encode(kManifest), "not base64!", {.key_id = "K", .algorithm = "rsa"}), false);
  ASSERT_TRUE(envelope) << envelope.error().message;
  EXPECT_EQ(envelope->manifest, expected_manifest());
  EXPECT_EQ(envelope->trust,
            (ManifestTrust{"signature-unverified", "K",
                           "Signed update manifest was loaded without signature verification because no trust key is "
                           "configured.",
                           {"Manifest signature was not verified because VELK_ONDREL_UPDATE_TRUST_PUBLIC_KEY_PATH is unset."}}));
  EXPECT_FALSE(envelope->verifying_key);

  auto empty = load("{}", false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->manifest.components.empty());
}

TEST_P(ManifestLoad, AttacksAreRefusedWithTheirTextAndVerdict) {
  const auto other = testing::make_ed25519_key_pair();
  const std::string payload = base64_encode(kManifest);
  const std::string signature = testing::ed25519_sign(key_, kManifest);
  const std::string good_signature = base64_encode(signature);
  const auto envelope_with = [&](std::string_view sig, EnvelopeOptions options = {}) {
    return testing::manifest_envelope_text(payload, sig, options);
  };
  const std::string key = key_path_.string();
  struct Case {
    std::string name;
    std::string document;
    std::function<void()> prepare;
    std::string message;  // a prefix when it ends in ": "
  };
  const auto write_key = [&](std::string bytes) { return [this, bytes] { dir_.write("trust.pub", base64_encode(bytes)); }; };
  std::string not_a_point(32, '\0');
  not_a_point[0] = 2;
  const std::vector<Case> cases = {
      {.name = "tampered payload",
       .document = testing::manifest_envelope_text(base64_encode(std::string(kManifest) + " "), good_signature),
       .message = "update manifest signature verification failed: "},
      {.name = "another key", .document = testing::signed_manifest_envelope(other, kManifest),
       .message = "update manifest signature verification failed: "},
      {.name = "unreduced S", .document = envelope_with(base64_encode(unreduced(signature))),
       .message = "update manifest signature verification failed: "},
      {.name = "63 bytes", .document = envelope_with(base64_encode(signature.substr(0, 63))),
       .message = "invalid update manifest signature length: "},
      {.name = "65 bytes", .document = envelope_with(base64_encode(signature + "x")),
       .message = "invalid update manifest signature length: "},
      {.name = "signature not base64", .document = envelope_with("%%%"),
       .message = "failed to decode update manifest signature: "},
      {.name = "line break in signature",
       .document = envelope_with(good_signature.substr(0, 40) + "\n" + good_signature.substr(40)),
       .message = "failed to decode update manifest signature: "},
      {.name = "non-ASCII inside the signature",
       .document = envelope_with(good_signature.substr(0, 40) + "\u00b1" + good_signature.substr(42)),
       .message = "failed to decode update manifest signature: "},
      {.name = "payload not base64", .document = testing::manifest_envelope_text("e30", good_signature),
       .message = "failed to decode signed update manifest payload: "},
      {.name = "plain manifest", .document = std::string(kManifest),
       .message = "signed update manifest verification is enabled, but the manifest is not a valid signed envelope: "},
      {.name = "algorithm with a blank", .document = envelope_with(good_signature, {.algorithm = "ed25519 "}),
       .message = "unsupported update manifest signature algorithm 'ed25519 '"},
      {.name = "longer algorithm", .document = envelope_with(good_signature, {.algorithm = "ed25519ph"}),
       .message = "unsupported update manifest signature algorithm 'ed25519ph'"},
      {.name = "key of 31 bytes", .document = envelope_with(good_signature),
       .prepare = write_key(key_.public_key.substr(0, 31)),
       .message = "update manifest public key at " + key + " must decode to exactly 32 bytes"},
      {.name = "key of 33 bytes", .document = envelope_with(good_signature),
       .prepare = write_key(key_.public_key + "x"),
       .message = "update manifest public key at " + key + " must decode to exactly 32 bytes"},
      {.name = "key not a point", .document = envelope_with(good_signature), .prepare = write_key(not_a_point),
       .message = "invalid ed25519 update manifest public key at " + key + ": "},
      {.name = "key not base64", .document = envelope_with(good_signature),
       .prepare = [this] { dir_.write("trust.pub", "not a key"); },
       .message = "failed to decode base64 update manifest public key from " + key + ": "},
      {.name = "key not UTF-8", .document = envelope_with(good_signature),
       .prepare = [this] { dir_.write("trust.pub", "\xff\xfe"); },
       .message = "failed to read update manifest public key from " + key + ": "},
      {.name = "key missing", .document = envelope_with(good_signature),
       .prepare = [this] { std::filesystem::remove(key_path_); },
       .message = "failed to read update manifest public key from " + key + ": "},
      {.name = "bad signature before missing key", .document = envelope_with("AAAA"),
       .prepare = [this] { std::filesystem::remove(key_path_); },
       .message = "invalid update manifest signature length: "},
      {.name = "signed payload not a manifest",
       .document = testing::signed_manifest_envelope(key_, R"({"components": null})"),
       .message = "failed to decode verified update manifest payload: "},
  };
  for (const auto& c : cases) {
    dir_.write("trust.pub", testing::trust_key_file_text(key_.public_key));
    if (c.prepare) c.prepare();
    auto loaded = load(c.document);
    ASSERT_FALSE(loaded) << c.name;
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(loaded.error().message.starts_with(c.message)) << c.name << ": " << loaded.error().message;
      EXPECT_GT(loaded.error().message.size(), c.message.size()) << c.name;
    } else {
      EXPECT_EQ(loaded.error().message, c.message) << c.name;
    }
    EXPECT_EQ(loaded.error().manifest_trust, "rejected") << c.name;
  }
}

TEST_P(ManifestLoad, DocumentFailuresWithoutKey) {
  struct Case {
    std::string document;
    std::string prefix;
    std::optional<std::string> verdict;
  };
  const std::vector<Case> cases = {
      {R"({"components": null})", "failed to decode update manifest from " + source() + ": ", "unsigned"},
      {R"({"schemaVersion": 65536})", "failed to decode update manifest from " + source() + ": ", "unsigned"},
      {R"({"generatedAtUnix": -1})", "failed to decode update manifest from " + source() + ": ", "unsigned"},
      {R"({"generatedAtUnix": 1.5})", "failed to decode update manifest from " + source() + ": ", "unsigned"},
      {R"({"channel": "a", "channel": "b"})", "failed to decode update manifest from " + source() + ": ", "unsigned"},
      {R"({} x)", "failed to decode update manifest from " + source() + ": ", "unsigned"},
      {R"([{"component": "a", "latestVersion": "1"}])", "failed to decode update manifest from " + source() + ": ", "unsigned"},
      {testing::manifest_envelope_text(base64_encode("[]"), "x"),
       "failed to decode signed update manifest payload from " + source() + ": ", "signature-unverified"},
      {testing::manifest_envelope_text("e30=\n", "x"), "", std::nullopt},  // blank at the end: decodes
      {testing::manifest_envelope_text("e3\n0=", "x"), "failed to decode signed update manifest payload: ", "rejected"},
  };
  for (const auto& c : cases) {
    auto loaded = load(c.document, false);
    if (c.prefix.empty()) {
      EXPECT_TRUE(loaded) << c.document;
      continue;
    }
    ASSERT_FALSE(loaded) << c.document;
    EXPECT_TRUE(loaded.error().message.starts_with(c.prefix)) << loaded.error().message;
    EXPECT_EQ(loaded.error().manifest_trust, c.verdict) << c.document;
  }
}

INSTANTIATE_TEST_SUITE_P(FileAndHttps, ManifestLoad, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Https" : "File"; });

class ManifestFetch : public ::testing::Test {
 protected:
  ManifestLoadResult fetch(const std::string& url) { return load_update_manifest(url, std::nullopt, 10s); }
  testing::FakeUpdateServer server_{process_ca()};
};

TEST_F(ManifestFetch, SendsItsHeadersAndFetchesAfreshEachTime) {
  server_.serve_once("/m", {200, R"({"channel": "first"})", {}});
  server_.serve("/m", {200, R"({"channel": "second"})", {}});
  auto first = fetch(server_.https_url("/m"));
  auto second = fetch(server_.https_url("/m"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->manifest.channel, "first");
  EXPECT_EQ(second->manifest.channel, "second");
  EXPECT_EQ(server_.request_count("/m"), 2);
  const auto headers = server_.last_headers("/m");
  EXPECT_EQ(headers.at("accept"), "application/json");
  EXPECT_EQ(headers.at("user-agent"), "velk-daemon/0.1.0");
}

TEST_F(ManifestFetch, RedirectsStayOnTheSameOrigin) {
  server_.serve("/m", {200, "{}", {}});
  for (int hop = 1; hop <= 6; ++hop) {
    const std::string next = hop == 6 ? "/m" : "/hop" + std::to_string(hop + 1);
    server_.serve("/hop" + std::to_string(hop), testing::FakeUpdateAnswer::redirect(server_.https_url(next)));
  }
  server_.serve("/relative", testing::FakeUpdateAnswer::redirect("/m", 301));
  server_.serve("/to-http", testing::FakeUpdateAnswer::redirect(server_.http_url("/m")));
  server_.serve("/to-port", testing::FakeUpdateAnswer::redirect(server_.https_url("/m", "127.0.0.1", true)));
  server_.serve("/to-host", testing::FakeUpdateAnswer::redirect(server_.https_url("/m", "localhost")));
  server_.serve("/gone", {404, "missing", {}});
  struct Case {
    std::string path;
    std::optional<std::string> error;  // none: loads
  };
  const std::vector<Case> cases = {
      {"/hop2", std::nullopt},  // five redirects
      {"/relative", std::nullopt},
      {"/hop1", "too many redirects (more than 5)"},
      {"/to-http", "redirect to another origin refused"},
      {"/to-port", "redirect to another origin refused"},
      {"/to-host", "redirect to another origin refused"},
      {"/gone", "HTTP status 404 for url (" + server_.https_url("/gone") + ")"},
  };
  for (const auto& c : cases) {
    const std::string source = server_.https_url(c.path);
    auto loaded = fetch(source);
    if (!c.error) {
      EXPECT_TRUE(loaded) << c.path << ": " << loaded.error().message;
      continue;
    }
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error(), (ManifestLoadFailure{"failed to fetch update manifest from " + source + ": " + *c.error, {}}))
        << c.path;
  }
  // The refused hops were never requested.
  EXPECT_EQ(server_.request_count("/m"), 2);
}

// A manifest of exactly 1 MiB loads; a byte more, or a body without end, is refused whole with
// no verdict, fetched or read.
TEST_F(ManifestFetch, ManifestsPastOneMebibyteAreRefused) {
  const auto document = [](std::size_t size) {
    const std::string frame = R"({"channel": ""})";
    return R"({"channel": ")" + std::string(size - frame.size(), 'x') + R"("})";
  };
  TempDir local;
  server_.serve("/fits", {200, document(kUpdateManifestCap), {}});
  server_.serve("/over", {200, document(kUpdateManifestCap + 1), {}});
  server_.serve("/endless", testing::FakeUpdateAnswer::endless_body());
  const std::vector<std::pair<std::string, bool>> cases = {
      {server_.https_url("/fits"), true},
      {server_.https_url("/over"), false},
      {server_.https_url("/endless"), false},
      {local.write("fits.json", document(kUpdateManifestCap)).string(), true},
      {local.write("over.json", document(kUpdateManifestCap + 1)).string(), false},
  };
  for (const auto& [source, fits] : cases) {
    auto loaded = fetch(source);
    if (fits) {
      ASSERT_TRUE(loaded) << source << ": " << loaded.error().message;
      EXPECT_EQ(loaded->manifest.channel->size(), kUpdateManifestCap - 15) << source;
    } else {
      ASSERT_FALSE(loaded) << source;
      EXPECT_EQ(loaded.error(), (ManifestLoadFailure{"update manifest from " + source + " exceeds 1 MiB", {}})) << source;
    }
  }
}

TEST_F(ManifestFetch, UntrustedCertificateIsAFetchFailure) {
  TempDir other_folder;
  testing::TestCa other(other_folder.path());
  testing::FakeUpdateServer stranger(other);
  stranger.serve("/m", {200, "{}", {}});
  auto loaded = fetch(stranger.https_url("/m"));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.starts_with("failed to fetch update manifest from " + stranger.https_url("/m") + ": "));
  EXPECT_EQ(stranger.request_count("/m"), 0);
}

TEST(ManifestFromNginx, SignedManifestOverTlsVerifies) {
  const auto& ca = process_ca();
  TempDir site;
  const auto key = testing::make_ed25519_key_pair();
  site.write("updates/manifest.json", testing::signed_manifest_envelope(key, kManifest, {.key_id = "nginx-key"}));
  const auto key_file = site.write("trust.pub", testing::trust_key_file_text(key.public_key));
  testing::NginxServer nginx(site.path(), ca.issue_server_certificate("nginx-updates", {"localhost"}, {"127.0.0.1"}));
  const std::string source = "https://localhost:" + std::to_string(nginx.port()) + "/updates/manifest.json";
  auto loaded = load_update_manifest(source, key_file, 10s);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->manifest, expected_manifest());
  EXPECT_EQ(loaded->trust.summary, "Verified signed update manifest with key nginx-key.");
  auto missing = load_update_manifest("https://localhost:" + std::to_string(nginx.port()) + "/updates/none.json", key_file, 10s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.find(": HTTP status 404") != std::string::npos) << missing.error().message;
  EXPECT_EQ(missing.error().manifest_trust, std::nullopt);
}

TEST(ManifestSource, SchemesAndLocalPaths) {
  auto http = load_update_manifest("http://127.0.0.1:1/m.json", std::nullopt, 1s);
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error(), (ManifestLoadFailure{"remote update manifest source http://127.0.0.1:1/m.json must use https", {}}));
  for (const std::string source : {"HTTP://127.0.0.1:1/m.json", "Https://x/m", "/nonexistent/m.json", "http:/"}) {
    auto loaded = load_update_manifest(source, std::nullopt, 1s);
    ASSERT_FALSE(loaded) << source;
    EXPECT_TRUE(loaded.error().message.starts_with("failed to read update manifest from " + source + ": "))
        << loaded.error().message;
    EXPECT_EQ(loaded.error().manifest_trust, std::nullopt);
  }
  EXPECT_EQ(default_manifest_trust(), "unknown");
}

}  // namespace
}  // namespace velk::daemon::updates
