#include "testing/private_tmp.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/daemon_process.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged_child.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Account {
  const char* name;
  bool drop;  // run as kUnprivilegedId, through a user namespace
};

class PrivateTmpTest : public ::testing::TestWithParam<Account> {};

// A checkout (or build folder) that lies in the temporary folder stays in sight of the removal tests,
// whose tmpfs covers a fresh folder beside it, named by TMPDIR and gone again at the end.
TEST_P(PrivateTmpTest, CoversAFreshFolderAndHidesNothing) {
  TempDir host("velk-host-tmp");
  const fs::path marker = host.write("checkout/build/marker", "in sight\n");
  DaemonProcess probe(VELK_TESTING_PRIVATE_TMP_PROBE);
  probe.env("TMPDIR", host.path().string()).args({marker.string(), host.path().string()});
  if (GetParam().drop) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the default account already takes the user namespace";
    const std::string id = std::to_string(kUnprivilegedId);
    for (const fs::path& p : {host.path(), host.path() / "checkout", host.path() / "checkout/build", marker}) {
      ASSERT_EQ(::lchown(p.c_str(), kUnprivilegedId, kUnprivilegedId), 0) << p;
    }
    probe.launched_through({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  const ProcessResult r = probe.run(60s);
  if (GetParam().drop && r.exit_code == 2) GTEST_SKIP() << "no user namespace for this account here: " << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.describe() << "\n" << r.out << r.err;
  const fs::path inside = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(inside.parent_path(), host.path());
  EXPECT_TRUE(inside.filename().string().starts_with("velk-tmp-")) << inside;
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(host.path())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"checkout"}) << "the covered folder is removed; the tmpfs's files never reach the host";
}

INSTANTIATE_TEST_SUITE_P(Accounts, PrivateTmpTest,
                         ::testing::Values(Account{"this_account", false}, Account{"unprivileged", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::testing
