#include "daemon/providers/ondrel_workdir.h"

#include <gtest/gtest.h>

#include "daemon/foundation/system_root.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::daemon::providers {
namespace {

TEST(OndrelChatWorkdir, VariableThenDefaultFolderThenNone) {
  velk::testing::TempDir dir;
  const auto chosen = dir.mkdir("chosen");
  const foundation::ScopedSystemRoot root(dir / "root");
  const auto fallback = dir.mkdir("root/var/lib/velk-ondrel/setup/runtime/ondrel/ondrel-agent");
  velk::testing::ScopedEnv env;

  env.set(kOndrelChatWorkdirVariable, "  " + chosen.string() + "\n");
  EXPECT_EQ(resolve_ondrel_chat_workdir(), chosen);

  // A set but unusable value falls through to the default folder.
  for (const std::string& value : std::vector<std::string>{"   ", (dir / "missing").string(), dir.write("file", "x").string()}) {
    env.set(kOndrelChatWorkdirVariable, value);
    EXPECT_EQ(resolve_ondrel_chat_workdir(), fallback) << value;
  }
  env.unset(kOndrelChatWorkdirVariable);
  EXPECT_EQ(resolve_ondrel_chat_workdir(), fallback);
  std::filesystem::remove(fallback);
  EXPECT_EQ(resolve_ondrel_chat_workdir(), std::nullopt);
}

}  // namespace
}  // namespace velk::daemon::providers
