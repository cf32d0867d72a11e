// A component install killed, or held still, after each system call that could change a file:
// the folders and files it replaces hold the whole old version or the whole new one.
#include "daemon/updates/component_installers.h"

#include <sys/syscall.h>

#include <climits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "daemon/updates/component_installers_test_support.h"
#include "testing/file_tree.h"
#include "testing/syscall_pause.h"
#include "testing/tarball_writer.h"

namespace velk::daemon::updates {
namespace {

using namespace test_support;
using testing::TarEntry;

// kill -9 at spread-out moments of a setup UI install, and of its rollback after a failed nginx
// reload: the root always holds the whole old tree or the whole new one, and the next install
// goes through and leaves nothing beside the root.
TEST_F(Installers, AKillAtAnyMomentOfASetupUiInstallLeavesAWholeTree) {
  const fs::path root = dir_ / "www/browser";
  const auto site = dir_ / "nginx/velk-ondrel-setup-ui.conf";
  std::vector<TarEntry> entries{TarEntry::file("velk-artifact.json", R"({"component": "setup-ui", "version": "3.0.0"})"),
                                TarEntry::directory("browser/assets/")};
  const auto reset = [&] {
    fs::remove_all(root);
    fs::remove_all(context_.backup_dir);
    for (int i = 0; i < 12; ++i) dir_.write(fmt::format("www/browser/assets/old-{}.js", i), std::string(20000, 'o'));
    dir_.write("www/browser/index.html", "old index");
  };
  for (int i = 0; i < 12; ++i) entries.push_back(TarEntry::file(fmt::format("browser/assets/new-{}.js", i), std::string(20000, 'n')));
  entries.push_back(TarEntry::file("browser/index.html", "new index"));
  const std::string tarball = testing::make_tarball(entries);
  const auto install = [&] {
    return apply_setup_ui_update(context_, component("setup-ui", "3.0.0"), tarball, root, site) ? 0 : 1;
  };
  const std::initializer_list<long> watched = {SYS_openat, SYS_write, SYS_close, SYS_unlinkat, SYS_mkdirat, SYS_mkdir, SYS_rmdir,
                        SYS_rename, SYS_renameat, SYS_renameat2, SYS_fchmod, SYS_fchmodat, SYS_copy_file_range};

  reset();
  const auto old_tree = testing::tree_contents(root);
  ASSERT_EQ(install(), 0);
  const auto new_tree = testing::tree_contents(root);
  ASSERT_NE(old_tree, new_tree);

  constexpr int kRounds = 30;
  for (const bool rollback : {false, true}) {
    if (rollback) bin_.systemctl().program().on({"reload", "nginx.service"}).stderr("reload refused").exit(1);
    reset();
    const auto whole = testing::run_killed_after_syscall(install, watched, INT_MAX);
    ASSERT_FALSE(whole.killed);
    ASSERT_EQ(testing::tree_contents(root), rollback ? old_tree : new_tree);
    std::string broken;  // the kill points that left neither tree
    for (int round = 1; round <= kRounds; ++round) {
      reset();
      const int kill_at = std::max(1, round * whole.returns / (kRounds + 1));
      const auto run = testing::run_killed_after_syscall(install, watched, kill_at);
      ASSERT_TRUE(run.killed) << kill_at;
      const auto now = testing::tree_contents(root);
      if (now != old_tree && now != new_tree) broken += fmt::format(" {} ({} files)", kill_at, now.size());
    }
    EXPECT_EQ(broken, "") << (rollback ? "rollback" : "install") << ": killed after these of " << whole.returns
                          << " calls, the root held neither tree";
  }
  bin_.systemctl().program().clear_rules();
  bin_.systemctl().set_active_units({"nginx.service"});
  reset();
  ASSERT_EQ(install(), 0);
  EXPECT_EQ(testing::tree_contents(root), new_tree);
  EXPECT_EQ(names_with(dir_ / "www", ""), std::vector<std::string>{"browser"});
}

// A kill -9 at any moment of a file install, or of its rollback after a failed proof, leaves each
// file it replaces with its whole old bytes or its whole new ones. The install runs traced, and the
// files are read while it stands still after each call that could change them.
TEST_F(Installers, EachReplacedFileIsWholeAtAnyMomentOfAnInstallOrItsRollback) {
  struct Bytes {
    std::string before;
    std::string after;
  };
  struct Case {
    std::string name;
    std::vector<std::string> proof;  // the systemctl call that fails in the rollback round
    std::map<std::string, Bytes> files;  // below dir_
    std::function<foundation::Result<std::string>()> install;
  };
  const std::string padding(100000, '#');  // more than one write's worth
  const auto padded = [&](std::string_view head) { return std::string(head) + padding + "\n"; };
  std::vector<TarEntry> unit_entries{
      TarEntry::file("velk-artifact.json", R"({"component": "device-service-units", "version": "4.0.0"})")};
  std::map<std::string, Bytes> unit_files{
      {"units/velk-ondrel-managed-units.json", {"{}", R"({"component": "device-service-units", "version": "4.0.0"})"}}};
  for (const auto* unit : {"velk-ondrel-daemon.service", "velk-ondrel-local-api.service", "velk-ondrel-ble.service"}) {
    unit_files[fmt::format("units/{}", unit)] = {padded("[Unit]\nDescription=old\n"), padded("[Unit]\nDescription=new\n")};
    unit_entries.push_back(TarEntry::file(fmt::format("systemd/{}", unit), padded("[Unit]\nDescription=new\n")));
  }
  const std::string nginx_metadata = R"({"component": "setup-ui-nginx-config", "version": "1.1.0"})";
  const std::string ble_script = script("velk-ble 2.1.0") + padding + "\n";
  const std::vector<Case> cases = {
      {"nginx site and its metadata",
       {"reload", "nginx.service"},
       {{"nginx/velk-ondrel-setup-ui.conf", {padded("server { old }\n"), padded("server { new }\n")}},
        {"nginx/velk-ondrel-setup-ui-nginx-config.json", {"{}", nginx_metadata}}},
       [&] {
         return apply_setup_ui_nginx_config_update(
             context_, component("setup-ui-nginx-config", "1.1.0"),
             testing::make_tarball({TarEntry::file("velk-artifact.json", nginx_metadata),
                                    TarEntry::file("nginx/velk-ondrel-setup-ui.conf", padded("server { new }\n"))}),
             dir_ / "nginx/velk-ondrel-setup-ui.conf");
       }},
      {"setup UI site file",
       {"reload", "nginx.service"},
       {{"nginx/velk-ondrel-setup-ui.conf", {padded("server { old }\n"), padded("server { new }\n")}}},
       [&] {
         dir_.write("www/browser/index.html", "old index");
         return apply_setup_ui_update(
             context_, component("setup-ui", "3.0.0"),
             testing::make_tarball({TarEntry::file("velk-artifact.json", R"({"component": "setup-ui", "version": "3.0.0"})"),
                                    TarEntry::file("browser/index.html", "new index"),
                                    TarEntry::file("nginx/velk-ondrel-setup-ui.conf", padded("server { new }\n"))}),
             dir_ / "www/browser", dir_ / "nginx/velk-ondrel-setup-ui.conf");
       }},
      {"managed service units",
       {"daemon-reload"},
       unit_files,
       [&] {
         return apply_managed_service_unit_update(context_, component("device-service-units", "4.0.0"),
                                                  testing::make_tarball(unit_entries), dir_ / "units");
       }},
      {"BLE binary",
       {"restart", "velk-ondrel-ble.service"},
       {{"usr/local/bin/velk-ble", {script("velk-ble 2.0.0") + padding + "\n", ble_script}}},
       [&] {
         return apply_managed_service_update(context_, component("velk-ble", "2.1.0"), ble_script, dir_ / "usr/local/bin/velk-ble",
                                             "velk-ondrel-ble.service");
       }},
  };
  const auto read = [&](const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return in ? bytes.str() : std::string("<missing>");
  };
  const std::initializer_list<long> watched = {SYS_openat, SYS_write, SYS_close, SYS_unlinkat, SYS_unlink, SYS_rename,
                                               SYS_renameat, SYS_renameat2, SYS_fchmod, SYS_fchmodat, SYS_fchown, SYS_fsync,
                                               SYS_ftruncate, SYS_copy_file_range};
  for (const auto& c : cases) {
    for (const bool rollback : {false, true}) {
      SCOPED_TRACE(c.name + (rollback ? ", rolled back" : ", installed"));
      bin_.systemctl().program().clear_rules();
      bin_.systemctl().set_active_units(
          {"velk-ondrel-ble.service", "velk-ondrel-local-api.service", "velk-ondrel-gateway.service", "nginx.service"});
      if (rollback) bin_.systemctl().program().on(c.proof).stderr("refused").exit(1);
      for (const auto& [name, bytes] : c.files) dir_.write(name, bytes.before, fs::perms(0755));
      std::string broken;  // the moments a file held neither its old nor its new bytes
      int returns = 0;
      const int code = testing::run_pausing_after_syscalls([&] { return c.install() ? 0 : 1; }, watched, [&] {
        ++returns;
        for (const auto& [name, bytes] : c.files) {
          const std::string now = read(name);
          if (now != bytes.before && now != bytes.after) broken += fmt::format(" {} after call {} ({} bytes);", name, returns, now.size());
        }
      });
      EXPECT_EQ(code, rollback ? 1 : 0);
      EXPECT_EQ(broken, "");
      for (const auto& [name, bytes] : c.files) EXPECT_EQ(read(name) == bytes.after, !rollback) << name;
    }
  }
}

}  // namespace
}  // namespace velk::daemon::updates
