#include "daemon/providers/ondrel_workdir.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::daemon::providers {
namespace {

TEST(OndrelChatWorkdir, VariableThenFallbackThenNone) {
  velk::testing::TempDir dir;
  const auto chosen = dir.mkdir("chosen");
  const auto fallback = dir.mkdir("fallback");
  velk::testing::ScopedEnv env;

  env.set(kOndrelChatWorkdirVariable, "  " + chosen.string() + "\n");
  EXPECT_EQ(resolve_ondrel_chat_workdir(fallback), chosen);

  // A set but unusable value falls through to the fallback folder.
  for (const std::string& value : std::vector<std::string>{"   ", (dir / "missing").string(), dir.write("file", "x").string()}) {
    env.set(kOndrelChatWorkdirVariable, value);
    EXPECT_EQ(resolve_ondrel_chat_workdir(fallback), fallback) << value;
  }
  env.unset(kOndrelChatWorkdirVariable);
  EXPECT_EQ(resolve_ondrel_chat_workdir(fallback), fallback);
  EXPECT_EQ(resolve_ondrel_chat_workdir(dir / "no-fallback"), std::nullopt);
}

}  // namespace
}  // namespace velk::daemon::providers
