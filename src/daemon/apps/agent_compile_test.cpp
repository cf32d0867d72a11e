#include "daemon/apps/agent_compile.h"

#include <gtest/gtest.h>

#include "daemon/apps/apps_test_support.h"

namespace velk::daemon::apps {
namespace {
namespace fs = std::filesystem;
using test::job_with_payload;
using testing::read_file;

const std::string kGoldenPayload = R"({
  "agentId": "agent-7",
  "agentName": "Kitchen Helper",
  "agentDescription": "Says \"hi\" politely",
  "agentGoal": "Keep the kitchen tidy.\nAlways.",
  "agentSlug": "Kitchen Helper",
  "agentPath": "/ignored",
  "builderPrompt": "ignored",
  "sessionSources": [
    {"sessionId": "s1", "title": "Morning", "sourceKind": "chat", "state": "done", "updatedAtIso": "t1", "extra": 1},
    ["s2", "Evening", "o2", "cli", "name2", "open", "t2"]
  ],
  "applicationSources": [
    {"applicationId": "a1", "applicationName": "Timer", "applicationDescription": "Counts down",
     "applicationSlug": "timer", "applicationProjectPath": "/p/timer", "applicationBuildStatus": "succeeded",
     "applicationBuiltAtIso": "b1", "applicationCompilationLogJson": "{\"x\":1}"},
    {"applicationId": "a2", "applicationName": "Menu", "applicationSlug": "menu", "applicationBuildStatus": "Succeeded"}
  ]
})";

const std::string kSkill = R"(---
name: Kitchen Helper
description: Says \"hi\" politely
version: 1.0.0
---

# Kitchen Helper

Keep the kitchen tidy.
Always.

## Connected Applications

- **Timer**: Counts down [build: succeeded]
- **Menu** [build: Succeeded]

## Session Sources

- **Morning** (chat) — done
- **Evening** (cli) — open

## Instructions

Follow the goal above. Use the connected application tools when relevant. Refer to session sources for context and behavioral patterns.
)";

const std::string kConfig = R"(# Auto-generated agent configuration
agent:
  name: Kitchen Helper
  slug: Kitchen Helper
  tools:
    - timer
    - menu
)";

const std::string kTimerTool = R"(# Timer

Counts down

Application ID: a1
Slug: timer
Project path: /p/timer
Build status: succeeded

## Usage

This tool is backed by the **Timer** application. The application has been compiled and its project is available on-device.
)";

const std::string kMenuTool = R"(# Menu

Application ID: a2
Slug: menu
Build status: Succeeded

## Usage

This tool is backed by the **Menu** application. Refer to the application's session sources for context.
)";

const std::string kDescriptor = R"({
  "agentId": "agent-7",
  "agentName": "Kitchen Helper",
  "agentSlug": "Kitchen Helper",
  "applicationSourceCount": 2,
  "compiledAtIso": "2026-03-01T10:00:00Z",
  "goal": "Keep the kitchen tidy.\nAlways.",
  "sessionSourceCount": 2,
  "toolCount": 2
})";

const std::string kSessions = R"([
  {
    "sessionId": "s1",
    "title": "Morning",
    "ondrelSessionId": null,
    "sourceKind": "chat",
    "sourceName": null,
    "state": "done",
    "updatedAtIso": "t1"
  },
  {
    "sessionId": "s2",
    "title": "Evening",
    "ondrelSessionId": "o2",
    "sourceKind": "cli",
    "sourceName": "name2",
    "state": "open",
    "updatedAtIso": "t2"
  }
])";

const std::string kApplications = R"([
  {
    "applicationId": "a1",
    "applicationName": "Timer",
    "applicationDescription": "Counts down",
    "applicationSlug": "timer",
    "applicationProjectPath": "/p/timer",
    "applicationBuildStatus": "succeeded",
    "applicationBuiltAtIso": "b1",
    "applicationCompilationLogJson": "{\"x\":1}"
  },
  {
    "applicationId": "a2",
    "applicationName": "Menu",
    "applicationDescription": null,
    "applicationSlug": "menu",
    "applicationProjectPath": null,
    "applicationBuildStatus": "Succeeded",
    "applicationBuiltAtIso": null,
    "applicationCompilationLogJson": null
  }
])";

const std::string kCompilationLog = R"({
  "agentId": "agent-7",
  "agentName": "Kitchen Helper",
  "agentSlug": "Kitchen Helper",
  "applicationSourceCount": 2,
  "compiledAtIso": "2026-03-01T10:00:00Z",
  "sessionSourceCount": 2,
  "status": "built",
  "toolCount": 2
})";

// A minimal payload with the given members replacing or adding to the defaults.
std::string payload(std::string_view members = "") {
  return std::string(R"({"agentId":"agent-7","agentName":"A","agentSlug":"a","agentPath":"p","builderPrompt":"b",)"
                     R"("sessionSources":[],"applicationSources":[])") +
         std::string(members) + "}";
}

TEST(CompileAgent, WritesTheGoldenBundle) {
  test::ScratchHome home;
  auto done = compile_agent(job_with_payload(kGoldenPayload), "kitchen-pi");
  ASSERT_TRUE(done) << done.error().to_string();
  const fs::path dir = home.agents() / "kitchen-helper";
  EXPECT_EQ(done->state, "succeeded");
  EXPECT_EQ(done->progress_percent, 100);
  EXPECT_EQ(done->summary, "Agent 'Kitchen Helper' compiled on kitchen-pi; artifact written to " + dir.string() +
                               " (2 session sources, 2 application sources).");
  EXPECT_EQ(read_file(dir / "SKILL.md"), kSkill);
  EXPECT_EQ(read_file(dir / "config.yaml"), kConfig);
  EXPECT_EQ(read_file(dir / "tools/timer.md"), kTimerTool);
  EXPECT_EQ(read_file(dir / "tools/menu.md"), kMenuTool);
  EXPECT_EQ(read_file(dir / "velk.agent.json"), kDescriptor);
  EXPECT_EQ(read_file(dir / ".velk/session-sources.json"), kSessions);
  EXPECT_EQ(read_file(dir / ".velk/application-sources.json"), kApplications);
  EXPECT_EQ(read_file(dir / ".velk/compilation-log.json"), kCompilationLog);
  EXPECT_EQ(read_file(dir / ".velk/execution-state.json"),
            "{\n  \"compiledAtIso\": \"2026-03-01T10:00:00Z\",\n  \"status\": \"compiled\"\n}");
}

TEST(CompileAgent, EmptySourcesEmptyGoalAndFallbackFolder) {
  test::ScratchHome home;
  ASSERT_TRUE(compile_agent(job_with_payload(payload(R"(,"agentSlug":"!!","agentGoal":"")")), "dev"));
  const fs::path dir = home.agents() / "agent-7";  // the slug normalises to nothing
  EXPECT_EQ(read_file(dir / "SKILL.md"),
            "---\nname: !!\ndescription: Compiled agent A\nversion: 1.0.0\n---\n\n# A\n\n\n\n## Instructions\n\n"
            "Follow the goal above. Use the connected application tools when relevant. Refer to session sources "
            "for context and behavioral patterns.\n");
  EXPECT_EQ(read_file(dir / "config.yaml"), "# Auto-generated agent configuration\nagent:\n  name: A\n  slug: !!\n");
  EXPECT_TRUE(fs::is_empty(dir / "tools"));
  EXPECT_EQ(read_file(dir / ".velk/session-sources.json"), "[]");
  EXPECT_EQ(read_file(dir / ".velk/application-sources.json"), "[]");
  EXPECT_NE(read_file(dir / "velk.agent.json").find("\"goal\": \"\",\n"), std::string::npos);
  EXPECT_NE(read_file(dir / "velk.agent.json").find("\"agentSlug\": \"!!\""), std::string::npos);
}

TEST(CompileAgent, RepeatedSlugsAndKeysAndRecompiles) {
  test::ScratchHome home;
  const std::string two = R"(,"applicationSources":[{"applicationId":"1","applicationName":"First","applicationSlug":"x"},)"
                          R"({"applicationId":"2","applicationName":"Second","applicationSlug":"x"},)"
                          R"({"applicationId":"3","applicationName":"Third","applicationSlug":"y"}])";
  ASSERT_TRUE(compile_agent(job_with_payload(payload(two)), "dev"));
  const fs::path dir = home.agents() / "a";
  EXPECT_NE(read_file(dir / "tools/x.md").find("# Second\n"), std::string::npos);
  EXPECT_NE(read_file(dir / "config.yaml").find("    - x\n    - x\n    - y\n"), std::string::npos);
  EXPECT_NE(read_file(dir / "velk.agent.json").find("\"toolCount\": 3"), std::string::npos);

  // A repeated key keeps its last value; a compile with fewer sources keeps the older tool files.
  const std::string one = R"(,"agentName":"Renamed","applicationSources":[{"applicationId":"1","applicationName":"Only",)"
                          R"("applicationSlug":"x"}])";
  ASSERT_TRUE(compile_agent(job_with_payload(payload(one)), "dev"));
  EXPECT_NE(read_file(dir / "SKILL.md").find("# Renamed\n"), std::string::npos);
  EXPECT_NE(read_file(dir / "tools/x.md").find("# Only\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "tools/y.md"));
}

TEST(CompileAgent, PayloadFaultsAreNamed) {
  test::ScratchHome home;
  const struct {
    std::string payload;
    std::string error;
  } cases[] = {
      {"null", "compile-agent job payload was missing"},
      {R"({"agentId":"a","agentName":"A","agentSlug":"a","builderPrompt":"b","sessionSources":[],"applicationSources":[]})",
       "compile-agent job payload was invalid: missing field `agentPath`"},
      {R"({"agentName":7})", "compile-agent job payload was invalid: invalid type: integer `7`, expected a string"},
      {R"("text")",
       "compile-agent job payload was invalid: invalid type: string \"text\", expected struct CompileAgentJobPayload"},
      {payload(R"(,"sessionSources":[5])"),
       "compile-agent job payload was invalid: invalid type: integer `5`, expected struct "
       "CompileAgentSessionSourcePayload"},
      {payload(R"(,"applicationSources":[{"applicationId":"1","applicationName":"n"}])"),
       "compile-agent job payload was invalid: missing field `applicationSlug`"},
  };
  for (const auto& c : cases) {
    auto done = compile_agent(job_with_payload(c.payload), "dev");
    ASSERT_FALSE(done) << c.payload;
    EXPECT_EQ(done.error().to_string(), c.error);
  }
  // The array form, in table order.
  ASSERT_TRUE(compile_agent(job_with_payload(R"(["id","Arr",null,null,"arr","p","b",[],[]])"), "dev"));
  EXPECT_TRUE(fs::exists(home.agents() / "arr" / "SKILL.md"));
}

TEST(CompileAgent, NamesThatLeaveTheBundleAreRefusedBeforeWriting) {
  test::ScratchHome home;
  const struct {
    std::string members;
    std::string error;
  } cases[] = {
      {R"(,"applicationSources":[{"applicationId":"1","applicationName":"n","applicationSlug":"ok"},)"
       R"({"applicationId":"2","applicationName":"n","applicationSlug":"../x"}])",
       "applicationSlug '../x' cannot name a file inside tools"},
      {R"(,"applicationSources":[{"applicationId":"1","applicationName":"n","applicationSlug":"/x"}])",
       "applicationSlug '/x' cannot name a file inside tools"},
      {R"(,"applicationSources":[{"applicationId":"1","applicationName":"n","applicationSlug":"a/b"}])",
       "applicationSlug 'a/b' cannot name a file inside tools"},
      {R"(,"agentSlug":"--","agentId":"..")", "agentId '..' cannot name a folder of its own inside Agents"},
      {R"(,"agentSlug":"","agentId":"")", "agentId '' cannot name a folder of its own inside Agents"},
      {R"(,"agentSlug":"","agentId":"x/../../y")", "agentId 'x/../../y' cannot name a folder of its own inside Agents"},
  };
  for (const auto& c : cases) {
    auto done = compile_agent(job_with_payload(payload(c.members)), "dev");
    ASSERT_FALSE(done) << c.members;
    EXPECT_EQ(done.error().to_string(), "compile-agent job payload was invalid: " + c.error);
  }
  EXPECT_FALSE(fs::exists(home.agents()));
}

TEST(CompileAgent, LinksOutOfTheRootAreRefused) {
  test::ScratchHome home;
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  fs::create_directories(home.agents());
  fs::create_symlink(outside, home.agents() / "a");
  auto agent_link = compile_agent(job_with_payload(payload()), "dev");
  ASSERT_FALSE(agent_link);
  EXPECT_EQ(agent_link.error().to_string(), "refusing to follow the symbolic link at " + (home.agents() / "a").string());

  fs::remove(home.agents() / "a");
  fs::create_directories(home.agents() / "a");
  fs::create_symlink(outside, home.agents() / "a" / ".velk");
  ASSERT_FALSE(compile_agent(job_with_payload(payload()), "dev"));
  fs::remove(home.agents() / "a" / ".velk");
  fs::create_symlink(outside / "config", home.agents() / "a" / "config.yaml");
  ASSERT_FALSE(compile_agent(job_with_payload(payload()), "dev"));

  fs::remove_all(home.agents());
  fs::create_symlink(outside, home.agents());
  ASSERT_FALSE(compile_agent(job_with_payload(payload()), "dev"));
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace velk::daemon::apps
