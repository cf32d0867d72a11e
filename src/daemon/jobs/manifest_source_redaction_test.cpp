#include "daemon/jobs/manifest_source_redaction.h"

#include <gtest/gtest.h>

namespace velk::daemon::jobs {
namespace {

TEST(ManifestSourceRedaction, HidesCredentialsQueriesAndFragmentsOfUrls) {
  struct Case {
    std::string_view source;
    std::string_view shown;
  };
  const Case cases[] = {
      {"https://user:pw@updates.example/m.json?sig=abc", "https://<redacted>@updates.example/m.json?<redacted>"},
      {"https://updates.example:8443/channel/m.json", "https://updates.example:8443/channel/m.json"},
      {"https://updates.example/m.json#v2", "https://updates.example/m.json#<redacted>"},
      {"https://u@updates.example?x=1#y", "https://<redacted>@updates.example?<redacted>#<redacted>"},
      // An unescaped "@" inside the password: everything up to the last one is hidden.
      {"https://user:p@ss@updates.example/m.json", "https://<redacted>@updates.example/m.json"},
      // The authority ends at the first "/", so an "@" in the path is no user information.
      {"https://updates.example/pkg@1.2/m.json", "https://updates.example/pkg@1.2/m.json"},
      {"HTTP://updates.example/?", "HTTP://updates.example/?<redacted>"},
      {"https://updates.example/m.json?", "https://updates.example/m.json?<redacted>"},
      // The remaining text still goes through the secret-word guard.
      {"https://updates.example/keys/m.json", "<redacted>"},
      {"https://updates.example/m.json?token=abc", "https://updates.example/m.json?<redacted>"},
      // Local paths are shown as they are, unless they look secret.
      {"/var/lib/velk/manifest.json", "/var/lib/velk/manifest.json"},
      {"manifests/m.json?x=1", "manifests/m.json?x=1"},
      {"/etc/velk/manifest-password.json", "<redacted>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_manifest_source(c.source), c.shown) << c.source;
}

}  // namespace
}  // namespace velk::daemon::jobs
