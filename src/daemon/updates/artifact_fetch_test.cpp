#include "daemon/updates/artifact_fetch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/file_reader.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/http_client.h"
#include "daemon/updates/artifact_checks.h"
#include "daemon/updates/artifact_staging.h"
#include "daemon/updates/update_manifest.h"
#include "testing/fake_update_server.h"
#include "testing/nginx_server.h"
#include "testing/process_ca.h"
#include "testing/temp_dir.h"
#include "testing/update_signing.h"

namespace velk::daemon::updates {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

template <class T>
std::string error_text(const foundation::Result<T>& result) { return result ? "<ok>" : result.error().to_string(); }

// What was left in the staging folder: nothing once the loads are done, whatever their outcome.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

TEST(RemoteUpdateUrl, ClassifiesAndNormalises) {
  auto https = parse_remote_update_url("https://Updates.Example.COM:8443/a?b", "artifact source");
  ASSERT_TRUE(https);
  EXPECT_EQ(*https, (RemoteUpdateUrl{"https", "updates.example.com", 8443}));
  auto no_port = parse_remote_update_url("https://u.test/m.json", "manifest source");
  ASSERT_TRUE(no_port && *no_port);
  EXPECT_EQ((*no_port)->port, 443);
  for (std::string_view local : {"HTTPS://u.test/a", "Http://u.test/a", "relative/path.tar.gz", "/srv/a", "https:/", "http:/"}) {
    auto parsed = parse_remote_update_url(local, "artifact source");
    ASSERT_TRUE(parsed) << local;
    EXPECT_FALSE(*parsed) << local;
  }
  auto plain = parse_remote_update_url("http://u.test/a", "artifact source");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(), "remote artifact source http://u.test/a must use https");
  for (std::string_view bad : {"https://[::1/a", "https://u.test:99999/a", "https:// x/"}) {
    auto parsed = parse_remote_update_url(bad, "manifest source");
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(parsed.error().to_string().starts_with(fmt::format("failed to parse remote manifest source {}: ", bad)))
        << parsed.error().to_string();
  }
}

TEST(RemoteUpdateUrl, OriginsCompareSchemeHostAndEffectivePort) {
  const auto url = [](std::string_view text) { return **parse_remote_update_url(text, "artifact source"); };
  struct Case {
    std::string_view a, b;
    bool same;
  };
  for (const auto& c : std::vector<Case>{{"https://u.test/m", "https://u.test:443/a", true},
                                         {"https://U.Test/m", "https://u.test/a", true},
                                         {"https://u.test/m", "https://u.test:8443/a", false},
                                         {"https://u.test/m", "https://v.test/a", false},
                                         {"https://u.test/m", "https://cdn.u.test/a", false}}) {
    EXPECT_EQ(same_remote_update_origin(url(c.a), url(c.b)), c.same) << c.a << " " << c.b;
  }
}

class ArtifactLoad : public ::testing::Test {
 protected:
  TempDir dir_;
  testing::FakeUpdateServer server_{testing::process_test_ca()};
};

TEST_F(ArtifactLoad, FetchesFromTheManifestsOwnOriginOnly) {
  server_.serve("/artifacts/ble", {200, "program bytes", {}});
  server_.serve("/moved", testing::FakeUpdateAnswer::redirect("/artifacts/ble"));
  server_.serve("/to-http", testing::FakeUpdateAnswer::redirect(server_.http_url("/artifacts/ble")));
  server_.serve("/to-other-port", testing::FakeUpdateAnswer::redirect(server_.https_url("/artifacts/ble", "127.0.0.1", true)));
  const std::string manifest = server_.https_url("/manifest.json");
  const std::string local_manifest = (dir_ / "manifest.json").string();
  const auto local_artifact = dir_.write("ble.bin", "local bytes");

  struct Case {
    std::string name, manifest, artifact;
    std::string want;  // bytes, or the error text
    bool ok;
  };
  const std::string other_port = server_.https_url("/artifacts/ble", "127.0.0.1", true);
  const std::string other_host = server_.https_url("/artifacts/ble", "localhost");
  const std::string plain = server_.http_url("/artifacts/ble");
  const std::vector<Case> cases = {
      {.name = "same origin", .manifest = manifest, .artifact = server_.https_url("/artifacts/ble"),
       .want = "program bytes", .ok = true},
      {.name = "same origin redirect", .manifest = manifest, .artifact = server_.https_url("/moved"),
       .want = "program bytes", .ok = true},
      {.name = "host in capitals", .manifest = server_.https_url("/m", "localhost"),
       .artifact = server_.https_url("/artifacts/ble", "LOCALHOST"), .want = "program bytes", .ok = true},
      {.name = "local manifest, local artifact", .manifest = local_manifest, .artifact = local_artifact.string(),
       .want = "local bytes", .ok = true},
      {.name = "another port", .manifest = manifest, .artifact = other_port,
       .want = fmt::format("artifact source {} must share the same origin as manifest source {}", other_port, manifest),
       .ok = false},
      {.name = "another host", .manifest = manifest, .artifact = other_host,
       .want = fmt::format("artifact source {} must share the same origin as manifest source {}", other_host, manifest),
       .ok = false},
      {.name = "plain http", .manifest = manifest, .artifact = plain,
       .want = fmt::format("remote artifact source {} must use https", plain), .ok = false},
      {.name = "plain http manifest", .manifest = server_.http_url("/m"),
       .artifact = server_.https_url("/artifacts/ble"),
       .want = fmt::format("remote manifest source {} must use https", server_.http_url("/m")), .ok = false},
      {.name = "redirect to http",
       .manifest = manifest,
       .artifact = server_.https_url("/to-http"),
       .want = fmt::format("failed to fetch update artifact from {}: redirect to another origin refused",
                           server_.https_url("/to-http")),
       .ok = false},
      {.name = "redirect to another origin",
       .manifest = manifest,
       .artifact = server_.https_url("/to-other-port"),
       .want = fmt::format("failed to fetch update artifact from {}: redirect to another origin refused",
                           server_.https_url("/to-other-port")),
       .ok = false},
      {.name = "relative artifact of a remote manifest", .manifest = manifest, .artifact = "artifacts/ble",
       .want = "remote update manifests may only reference https artifact URLs from the same origin", .ok = false},
      {.name = "remote artifact of a local manifest", .manifest = local_manifest,
       .artifact = server_.https_url("/artifacts/ble"),
       .want = "local update manifests may only reference local artifact paths", .ok = false},
      {.name = "http artifact of a local manifest", .manifest = local_manifest, .artifact = plain,
       .want = fmt::format("remote artifact source {} must use https", plain), .ok = false},
      {.name = "missing local artifact",
       .manifest = local_manifest,
       .artifact = (dir_ / "none").string(),
       .want = fmt::format("failed to read update artifact from {}: No such file or directory (os error 2)",
                           (dir_ / "none").string()),
       .ok = false},
  };
  for (const auto& c : cases) {
    auto loaded = load_update_artifact(c.manifest, c.artifact, 10s, dir_ / "staging");
    if (c.ok) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().to_string();
      EXPECT_EQ(loaded->bytes(), c.want) << c.name;
      EXPECT_EQ(loaded->sha256_hex(), sha256_hex(c.want)) << c.name;
    } else {
      EXPECT_EQ(error_text(loaded), c.want) << c.name;
    }
  }
  // Refused sources were never asked for; the redirects were not followed.
  EXPECT_EQ(server_.request_count("/artifacts/ble"), 3);
  EXPECT_EQ(server_.last_headers("/artifacts/ble")["user-agent"], "velk-daemon/0.1.0");

  auto missing = load_update_artifact(manifest, server_.https_url("/none"), 10s, dir_ / "staging");
  EXPECT_TRUE(error_text(missing).starts_with(fmt::format("failed to fetch update artifact from {}: HTTP status 404", server_.https_url("/none"))))
      << error_text(missing);
  EXPECT_EQ(names_in(dir_ / "staging"), std::vector<std::string>{});
}

// A body past the cap, sent whole, without end, or as a local file, is refused with the artifact's
// name; one at the cap loads; nothing is left in the staging folder either way.
TEST_F(ArtifactLoad, ArtifactsPastTheCapAreRefused) {
  constexpr std::uint64_t kCap = 1 << 20;
  server_.serve("/at-cap", testing::FakeUpdateAnswer::generated(kCap));
  server_.serve("/over-cap", testing::FakeUpdateAnswer::generated(kCap + 1));
  server_.serve("/endless", testing::FakeUpdateAnswer::endless_body());
  const std::string manifest = server_.https_url("/manifest.json");
  const auto local_manifest = (dir_ / "manifest.json").string();
  const auto local_big = dir_.write("big.bin", testing::generated_update_bytes(0, kCap + 1)).string();
  const auto local_fit = dir_.write("fit.bin", testing::generated_update_bytes(0, kCap)).string();
  struct Case {
    std::string manifest, artifact;
    bool fits;
  };
  for (const auto& c : std::vector<Case>{{manifest, server_.https_url("/at-cap"), true},
                                         {manifest, server_.https_url("/over-cap"), false},
                                         {manifest, server_.https_url("/endless"), false},
                                         {local_manifest, local_fit, true},
                                         {local_manifest, local_big, false}}) {
    auto loaded = load_update_artifact(c.manifest, c.artifact, 30s, dir_ / "staging", kCap);
    if (c.fits) {
      ASSERT_TRUE(loaded) << c.artifact << ": " << loaded.error().to_string();
      EXPECT_EQ(loaded->bytes().size(), kCap) << c.artifact;
      EXPECT_EQ(loaded->sha256_hex(), testing::generated_update_sha256(kCap)) << c.artifact;
      EXPECT_TRUE(loaded->bytes() == testing::generated_update_bytes(0, kCap)) << c.artifact;
    } else {
      EXPECT_EQ(error_text(loaded), fmt::format("update artifact from {} exceeds 1 MiB", c.artifact));
    }
    EXPECT_EQ(names_in(dir_ / "staging"), std::vector<std::string>{}) << c.artifact;
  }
  EXPECT_EQ(std::filesystem::status(dir_ / "staging").permissions(), std::filesystem::perms::owner_all);
}

// An artifact is megabytes on their way: it is read with the larger buffer, whatever its cap.
TEST_F(ArtifactLoad, AnArtifactIsReadWithTheLargerBuffer) {
  constexpr std::uint64_t kBytes = 2 << 20;
  server_.serve("/artifact", testing::FakeUpdateAnswer::generated(kBytes));
  const auto before = foundation::http_large_read_buffers();
  auto loaded = load_update_artifact(server_.https_url("/manifest.json"), server_.https_url("/artifact"), 30s,
                                     dir_ / "staging", kBytes);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->sha256_hex(), testing::generated_update_sha256(kBytes));
  EXPECT_EQ(foundation::http_large_read_buffers() - before, 1u);
}

// Debian's nginx as the publisher: a signed manifest and its artifact over TLS.
TEST(ArtifactFromNginx, SignedManifestAndArtifactVerifyAndStage) {
  const auto& ca = testing::process_test_ca();
  TempDir site;
  const auto key = testing::make_ed25519_key_pair();
  const std::string program = "#!/bin/sh\necho 'velk-ble 2.1.0'\n";
  site.write("updates/velk-ble", program);
  testing::NginxServer nginx(site.path(), ca.issue_server_certificate("nginx-artifacts", {"localhost"}, {"127.0.0.1"}));
  const std::string base = "https://localhost:" + std::to_string(nginx.port()) + "/updates/";
  const std::string manifest = fmt::format(
      R"({{"components": [{{"component": "velk-ble", "latestVersion": "2.1.0", "artifactUrl": "{}velk-ble",
          "sha256": "{}", "artifactSignature": "{}"}}]}})",
      base, sha256_hex(program), foundation::base64_encode(testing::ed25519_sign(key, program)));
  site.write("updates/manifest.json", testing::signed_manifest_envelope(key, manifest));
  const auto key_file = site.write("trust.pub", testing::trust_key_file_text(key.public_key));

  auto loaded = load_update_manifest(base + "manifest.json", key_file, 10s);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const auto& component = loaded->manifest.components.at(0);
  TempDir device;
  auto artifact = load_update_artifact(base + "manifest.json", *component.artifact_url, 10s, device / "staging");
  ASSERT_TRUE(artifact) << artifact.error().to_string();
  EXPECT_EQ(artifact->bytes(), program);
  EXPECT_TRUE(verify_update_artifact_digest(artifact->sha256_hex(), *component.sha256));
  EXPECT_TRUE(verify_update_artifact_signature(artifact->bytes(), component, loaded->verifying_key));
  auto staged = stage_update_artifact(device / "usr/local/bin/velk-ble", artifact->bytes());
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(device.read(staged->lexically_relative(device.path())), program);
}

}  // namespace
}  // namespace velk::daemon::updates
