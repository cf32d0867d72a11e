#include "daemon/updates/tarball_artifacts.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "daemon/foundation/clock.h"
#include "daemon/updates/tarball_unpack.h"
#include "testing/tarball_writer.h"
#include "testing/private_tmp.h"
#include "testing/temp_dir.h"

namespace velk::daemon::updates {
namespace {

using testing::TarEntry;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kSetupUiMetadata = R"({"component": "velk-ondrel-setup-ui", "version": "3.0.0", "artifactKind": "setup-ui-bundle"})";

std::vector<TarEntry> setup_ui_entries(std::string metadata = std::string(kSetupUiMetadata)) {
  return {TarEntry::directory("./"),
          TarEntry::file("./velk-artifact.json", std::move(metadata)),
          TarEntry::directory("./browser/", 0750),
          TarEntry::file("./browser/index.html", "<html></html>"),
          TarEntry::symlink("./browser/latest.html", "index.html"),
          TarEntry::file("./nginx/velk-ondrel-setup-ui.conf", "server {}\n", 06755)};
}

UpdateManifestComponent manifest_component(std::string name, std::string version) {
  return {std::move(name), std::move(version), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

template <class T>
foundation::Status status_of(const foundation::Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

mode_t lmode(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A snapshot of every entry below a folder: names, kinds and file bytes.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).string();
    if (e.is_symlink()) out[rel] = "link:" + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[rel] = "file:" + std::to_string(e.file_size());
    else out[rel] = "other";
  }
  return out;
}

class Tarballs : public ::testing::Test {
 protected:
  Tarballs() {
    clock_.set_unix_seconds(1765584000);
    dir_.write("sentinel/keep.txt", "sentinel");
    fs::create_directories(dir_ / "backups");
  }
  fs::path staging_parent() const { return dir_ / "backups"; }
  foundation::ManualClock clock_;
  foundation::ScopedClock scoped_{clock_};
  TempDir dir_;
};

TEST_F(Tarballs, EscapingEntriesFailTheUnpackAndNothingLandsOutside) {
  const auto before = listing(dir_ / "sentinel");
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;  // the whole text, or a prefix ending in ": "
  };
  const auto refused = [](std::string_view name, std::string_view reason) {
    return fmt::format("I/O error: update artifact entry '{}' refused: {}", name, reason);
  };
  const std::string outside = (dir_ / "sentinel/keep.txt").string();
  TarEntry device{"dev/null", TarEntry::Type::CharDevice};
  TarEntry fifo{"pipe", TarEntry::Type::Fifo};
  const std::vector<Case> cases = {
      {"absolute name", {TarEntry::file(outside, "x")}, refused(outside, "absolute name")},
      {"dot dot", {TarEntry::file("../evil", "x")}, refused("../evil", "name has a '..' component")},
      {"inner dot dot", {TarEntry::file("a/../../x", "x")}, refused("a/../../x", "name has a '..' component")},
      {"link to /etc", {TarEntry::symlink("etc", "/etc")}, refused("etc", "symbolic link target '/etc' is absolute")},
      {"link climbing out", {TarEntry::symlink("a/link", "../../outside")},
       refused("a/link", "symbolic link target '../../outside' leaves the staging folder")},
      {"link climbing through a name", {TarEntry::symlink("up", "."), TarEntry::symlink("x", "up/../sentinel")},
       refused("x", "symbolic link target 'up/../sentinel' has a '..' after a name")},
      {"hard link to /etc/passwd", {TarEntry::hardlink("passwd", "/etc/passwd")},
       refused("passwd", "hard link target '/etc/passwd' is absolute")},
      {"hard link with dot dot", {TarEntry::hardlink("keep", "../sentinel/keep.txt")},
       refused("keep", "hard link target '../sentinel/keep.txt' has a '..' component")},
      {"hard link to a link", {TarEntry::symlink("a/b/l", "../../x"), TarEntry::hardlink("l2", "a/b/l")},
       refused("l2", "hard link target 'a/b/l' is or passes a symbolic link")},
      {"write through a link to /etc", {TarEntry::symlink("conf", "/etc"), TarEntry::file("conf/evil", "x")},
       refused("conf", "symbolic link target '/etc' is absolute")},
      {"write through an inner link", {TarEntry::directory("d"), TarEntry::symlink("l", "d"), TarEntry::file("l/x", "x")},
       "I/O error: failed to unpack update artifact entry 'l/x': "},
      {"character device", {device}, refused("dev/null", "device node")},
      {"fifo", {fifo}, refused("pipe", "FIFO")},
  };
  for (const auto& c : cases) {
    for (const bool gzip : {true, false}) {
      auto extracted = extract_setup_ui_artifact(testing::make_tarball(c.entries, gzip), staging_parent(), "setup-ui");
      ASSERT_FALSE(extracted) << c.name;
      const std::string got = extracted.error().to_string();
      EXPECT_EQ(extracted.error().kind(), foundation::DaemonError::Kind::Io) << c.name;
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
      } else {
        EXPECT_EQ(got, c.error) << c.name;
      }
      EXPECT_EQ(listing(dir_ / "sentinel"), before) << c.name;
      EXPECT_EQ(dir_.read("sentinel/keep.txt"), "sentinel");
      // Nothing beside the sentinel and the staging parent, and the refused unpack's folder stays.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator{}), 2) << c.name;
      EXPECT_TRUE(fs::is_directory(staging_parent() / "setup-ui-1765584000-staged")) << c.name;
    }
  }
}

TEST_F(Tarballs, SetupUiBundleUnpacksWithLinksKeptAndSpecialBitsDropped) {
  for (const bool gzip : {true, false}) {
    auto extracted = extract_setup_ui_artifact(testing::make_tarball(setup_ui_entries(), gzip), staging_parent(), "setup-ui");
    ASSERT_TRUE(extracted) << extracted.error().to_string();
    const auto staging = staging_parent() / "setup-ui-1765584000-staged";
    EXPECT_EQ(extracted->staging_dir, staging);
    EXPECT_EQ(extracted->artifact.metadata,
              (UpdateArtifactMetadata{"velk-ondrel-setup-ui", "3.0.0", "setup-ui-bundle"}));
    EXPECT_EQ(extracted->artifact.metadata_path, staging / "velk-artifact.json");
    EXPECT_EQ(extracted->artifact.browser_dir, staging / "browser");
    EXPECT_EQ(extracted->artifact.nginx_config_path, staging / "nginx/velk-ondrel-setup-ui.conf");
    EXPECT_TRUE(S_ISLNK(lmode(staging / "browser/latest.html")));
    EXPECT_EQ(fs::read_symlink(staging / "browser/latest.html"), "index.html");
    EXPECT_EQ(lmode(staging / "nginx/velk-ondrel-setup-ui.conf") & 07777, 0755u);
    EXPECT_EQ(lmode(staging / "browser") & 07777, 0750u);
    EXPECT_EQ(fs::last_write_time(staging / "browser/index.html").time_since_epoch().count() != 0, true);
    EXPECT_TRUE(verify_setup_ui_artifact_provenance(extracted->artifact.metadata, manifest_component("setup-ui", "3.0.0")));
  }
  // Without the optional site file; a component with "/" stays one folder under the parent.
  auto entries = setup_ui_entries();
  entries.pop_back();
  auto bare = extract_setup_ui_artifact(testing::make_tarball(entries), staging_parent(), "web/setup-ui");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->staging_dir, staging_parent() / "web-setup-ui-1765584000-staged");
  EXPECT_EQ(bare->artifact.nginx_config_path, std::nullopt);
}

TEST_F(Tarballs, MissingOrMalformedContentIsNamed) {
  const auto staging = staging_parent() / "c-1765584000-staged";
  const std::string meta = R"({"component": "device-service-units", "version": "1.0.0"})";
  const auto units = [&](std::vector<std::string> present) {
    std::vector<TarEntry> entries{TarEntry::file("velk-artifact.json", meta)};
    for (const auto& name : present) entries.push_back(TarEntry::file("systemd/" + name, "[Unit]\n"));
    return testing::make_tarball(entries);
  };
  struct Case {
    std::string name;
    std::function<foundation::Status()> run;
    std::string error;  // a prefix when it ends in ": "
  };
  const auto ui = [&](std::vector<TarEntry> entries) {
    return [this, entries] { return status_of(extract_setup_ui_artifact(testing::make_tarball(entries), staging_parent(), "c")); };
  };
  const auto nginx = [&](std::vector<TarEntry> entries) {
    return [this, entries] {
      return status_of(extract_setup_ui_nginx_config_artifact(testing::make_tarball(entries), staging_parent(), "c"));
    };
  };
  const auto unit = [&](std::vector<std::string> present) {
    return [this, bytes = units(present)] { return status_of(extract_managed_service_unit_artifact(bytes, staging_parent(), "c")); };
  };
  const std::vector<Case> cases = {
      {"no metadata", ui({TarEntry::directory("browser")}),
       fmt::format("setup-ui update artifact is missing velk-artifact.json: No such file or directory (os error 2) (path: {})",
                   (staging / "velk-artifact.json").string())},
      {"metadata not JSON", nginx({TarEntry::file("velk-artifact.json", "{"), TarEntry::file(std::string(kSetupUiNginxEntry), "x")}),
       fmt::format("failed to decode setup-ui Nginx config update metadata from {}: ", (staging / "velk-artifact.json").string())},
      {"browser is a file", ui({TarEntry::file("velk-artifact.json", std::string(kSetupUiMetadata)), TarEntry::file("browser", "x")}),
       fmt::format("setup-ui update artifact is missing browser/ content under {}", staging.string())},
      {"no site file", nginx({TarEntry::file("velk-artifact.json", std::string(kSetupUiMetadata))}),
       fmt::format("setup-ui Nginx config update artifact is missing {}", (staging / kSetupUiNginxEntry).string())},
      {"no unit files", unit({}),
       fmt::format("managed service-unit update artifact is missing {}", (staging / "systemd/velk-ondrel-daemon.service").string())},
      {"no BLE unit", unit({"velk-ondrel-daemon.service", "velk-ondrel-local-api.service"}),
       fmt::format("managed service-unit update artifact is missing {}", (staging / "systemd/velk-ondrel-ble.service").string())},
      {"gzip magic, not gzip", [this] { return status_of(extract_setup_ui_artifact("\x1f\x8bnot gzip at all", staging_parent(), "c")); },
       "I/O error: "},
      {"not a tarball", [this] { return status_of(extract_setup_ui_artifact("plain text", staging_parent(), "c")); },
       "I/O error: "},
  };
  for (const auto& c : cases) {
    auto status = c.run();
    ASSERT_FALSE(status) << c.name;
    const std::string got = status.error().to_string();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
  auto all_units = extract_managed_service_unit_artifact(
      units({"velk-ondrel-daemon.service", "velk-ondrel-local-api.service", "velk-ondrel-ble.service"}), staging_parent(),
      "device-service-units");
  ASSERT_TRUE(all_units) << all_units.error().to_string();
  EXPECT_EQ(all_units->artifact.ble_unit_path,
            staging_parent() / "device-service-units-1765584000-staged/systemd/velk-ondrel-ble.service");
}

TEST(TarballProvenance, MetadataMustNameTheComponentVersionAndKind) {
  struct Case {
    std::string name;
    foundation::Status (*verify)(const UpdateArtifactMetadata&, const UpdateManifestComponent&);
    UpdateArtifactMetadata metadata;
    std::string manifest_name;
    std::string error;
  };
  const auto ui = &verify_setup_ui_artifact_provenance;
  const auto site = &verify_setup_ui_nginx_config_artifact_provenance;
  const auto units = &verify_managed_service_unit_artifact_provenance;
  const std::vector<Case> cases = {
      {.name = "interchangeable names", .verify = ui, .metadata = {"velk-ondrel-setup-ui", "1.0.0", std::nullopt},
       .manifest_name = "setup-ui"},
      {.name = "same name, kind given", .verify = site,
       .metadata = {"setup-ui-nginx-config", "1.0.0", "setup-ui-nginx-config"},
       .manifest_name = "setup-ui-nginx-config"},
      {.name = "units", .verify = units, .metadata = {"device-service-units", "1.0.0", "systemd-unit-bundle"},
       .manifest_name = "device-service-units"},
      {.name = "bundle name in a site tarball", .verify = site, .metadata = {"setup-ui", "1.0.0", std::nullopt},
       .manifest_name = "setup-ui-nginx-config",
       .error = "setup-ui Nginx config update artifact reported unexpected component 'setup-ui'"},
      {.name = "manifest names another kind", .verify = ui, .metadata = {"setup-ui", "1.0.0", std::nullopt},
       .manifest_name = "velk-ble",
       .error = "setup-ui update artifact component 'setup-ui' does not match manifest component 'velk-ble'"},
      {.name = "units under another name",
       .verify = units,
       .metadata = {"device-service-units", "1.0.0", std::nullopt},
       .manifest_name = "service-units",
       .error = "managed service-unit update artifact component 'device-service-units' does not match manifest "
                "component 'service-units'"},
      {.name = "version with a leading blank", .verify = ui, .metadata = {"setup-ui", " 1.0.0", std::nullopt},
       .manifest_name = "setup-ui",
       .error = "setup-ui update artifact reported version ' 1.0.0' but the manifest expected '1.0.0'"},
      {.name = "version with a v", .verify = units, .metadata = {"device-service-units", "v1.0.0", std::nullopt},
       .manifest_name = "device-service-units",
       .error = "managed service-unit update artifact reported version 'v1.0.0' but the manifest expected '1.0.0'"},
      {.name = "wrong kind", .verify = site, .metadata = {"setup-ui-nginx-config", "1.0.0", "setup-ui-bundle"},
       .manifest_name = "setup-ui-nginx-config",
       .error = "setup-ui Nginx config update artifact reported unsupported artifact kind 'setup-ui-bundle'"},
  };
  for (const auto& c : cases) {
    auto status = c.verify(c.metadata, manifest_component(c.manifest_name, "1.0.0"));
    EXPECT_EQ(status ? "" : status.error().to_string(), c.error) << c.name;
  }
}

// The trees unpacking and staging removes lie on a tmpfs of this program's own, in a mount namespace of its own
// (testing/private_tmp.h): a removal that went wrong reaches no file of the host.
TEST(RemovalTests, RunOnATmpfsOfTheirOwn) {
  EXPECT_EQ(velk::testing::private_tmp_failure(velk::testing::temp_root()), "");
}

}  // namespace
}  // namespace velk::daemon::updates
