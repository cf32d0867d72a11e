#include "daemon/gateway/ondrel_sessions.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/foundation/state_writes.h"
#include "daemon/gateway/gateway_session_map.h"
#include "daemon/gateway/gateway_test_support.h"
#include "daemon/providers/ondrel_workdir.h"
#include "testing/growing_limits.h"

namespace velk::daemon::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using test_support::process_ended;
using velk::testing::read_file;

constexpr std::string_view kLatestListing = "sessions list --source cli --limit 20";

class OndrelSessionsTest : public test_support::GatewayCliTest {
 protected:
  foundation::Result<std::string> resolve(std::string_view cloud_id, std::chrono::seconds limit = 30s) {
    return resolve_or_create_ondrel_session(cloud_id, cli(), limit);
  }
  static std::string outcome(const foundation::Result<std::string>& result) {
    return result ? "id: " + *result : "error: " + result.error().to_string();
  }
  std::optional<std::string> mapped(const std::string& cloud_id) const {
    auto map = load_gateway_session_map();
    if (!map) return "unreadable map: " + map.error().to_string();
    auto it = map->sessions.find(cloud_id);
    if (it == map->sessions.end()) return std::nullopt;
    return it->second.ondrel_session_id;
  }
  // A rule that records its pid and then hangs.
  fs::path hang(velk::testing::FakeRule rule, const std::string& name) {
    const fs::path pid_file = root_ / (name + ".pid");
    rule.shell("echo $$ > '" + pid_file.string() + "'; exec sleep 60");
    return pid_file;
  }
  // Every call of the CLI runs under the limit, the calls around the hung one too: an attempt in
  // which a busy host kept one of them late (or the hung one from writing its pid) proves nothing,
  // and is made again under a longer one.
  static std::vector<std::chrono::seconds> hang_limits() {
    std::vector<std::chrono::seconds> limits;
    for (const auto limit : velk::testing::growing_limits(1s)) {
      limits.push_back(std::chrono::duration_cast<std::chrono::seconds>(limit));
    }
    return limits;
  }
  // Whether the hung call wrote its pid before it was killed.
  static bool hung_in_time(const fs::path& pid_file) {
    std::error_code ec;
    return fs::exists(pid_file, ec) && read_file(pid_file).ends_with('\n');
  }
  // The set-up of an attempt whose calls began at `first_call`: each call but the hung one came to
  // its answer within the first half of the limit, as the fake CLI recorded it apart from what the
  // code under test made of it, and the hung call, once made, wrote its pid. Any other attempt is
  // final, one that never got to the hung call too.
  bool set_up_in_time(const fs::path& pid_file, std::size_t first_call,
                      const std::function<bool(const std::string& line)>& hung, std::chrono::seconds limit) const {
    const auto calls = bin_.calls("ondrel");
    bool hung_made = false;
    for (std::size_t i = first_call; i < calls.size(); ++i) {
      if (hung(calls[i].line())) {
        hung_made = true;
      } else if (!calls[i].recorded_after || *calls[i].recorded_after > std::chrono::milliseconds(limit) / 2) {
        return false;
      }
    }
    return !hung_made || hung_in_time(pid_file);
  }
};

TEST_F(OndrelSessionsTest, MappedCloudSessionRunsNoCli) {
  ASSERT_TRUE(save_gateway_session_map({1, {{"cloud-1", {"o-1", "cloud-1", "2020-01-01T00:00:00Z", false}}}}));
  const std::string before = read_file(map_file());
  EXPECT_EQ(outcome(resolve("cloud-1")), "id: o-1");
  EXPECT_TRUE(cli_lines().empty());
  EXPECT_EQ(read_file(map_file()), before);
  EXPECT_TRUE(logs_.contains("Resolved cloud session to existing Ondrel session cloud_session_id=cloud-1 "
                             "ondrel_session_id=o-1"));
}

TEST_F(OndrelSessionsTest, UnmappedCloudSessionGetsANewRenamedSession) {
  ondrel_.add_session("20240101_000000_aaaaaa", "someone else");
  // An entry without an agent session counts as missing.
  ASSERT_TRUE(save_gateway_session_map({1, {{"cloud-7", {"   ", "cloud-7", "2020-01-01T00:00:00Z", false}}}}));

  auto id = resolve("cloud-7");
  ASSERT_TRUE(id) << id.error().to_string();
  const auto sessions = ondrel_.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(*id, sessions[0].id);
  EXPECT_EQ(sessions[0].title, "cloud-7");
  EXPECT_THAT(cli_lines(), ElementsAre("sessions list", "-z Session init", kLatestListing,
                                       "sessions rename " + *id + " cloud-7"));
  for (const auto& call : bin_.calls("ondrel")) EXPECT_EQ(call.cwd, workdir_.path().string());
  EXPECT_EQ(mapped("cloud-7"), *id);
  EXPECT_TRUE(logs_.contains("Created and persisted new Ondrel session mapping cloud_session_id=cloud-7 "
                             "ondrel_session_id=" + *id));

  // The next turn of the same cloud session runs nothing.
  EXPECT_EQ(outcome(resolve("cloud-7")), "id: " + *id);
  EXPECT_EQ(cli_lines().size(), 4u);

  // Without the map the renamed session is found again by its title.
  fs::remove(map_file());
  EXPECT_EQ(outcome(resolve("cloud-7")), "id: " + *id);
  EXPECT_EQ(cli_lines().size(), 5u);
  EXPECT_TRUE(logs_.contains("Found existing Ondrel session via sessions list"));
  EXPECT_EQ(mapped("cloud-7"), *id);
}

TEST_F(OndrelSessionsTest, SessionCommandsRunInTheRootFolderWithoutAnAgentFolder) {
  env_.unset("VELK_ONDREL_CHAT_WORKDIR");
  if (providers::resolve_ondrel_chat_workdir()) GTEST_SKIP() << "this machine has the agent's own folder";
  ASSERT_TRUE(resolve("cloud-r"));
  ASSERT_EQ(bin_.calls("ondrel").size(), 4u);
  for (const auto& call : bin_.calls("ondrel")) EXPECT_EQ(call.cwd, "/") << call.line();
}

// The listing shows the newest session first; the cloud session's own row decides.
TEST_F(OndrelSessionsTest, ListingNamingTheCloudSessionGivesTheIdOnThatLine) {
  ondrel_.add_session("20240101_000000_aaaaaa", "CLOUD-ABC");
  ondrel_.add_session("20240202_000000_bbbbbb", "newer, unrelated");
  EXPECT_EQ(outcome(resolve("cloud-abc")), "id: 20240101_000000_aaaaaa");
  EXPECT_THAT(cli_lines(), ElementsAre("sessions list"));
  EXPECT_EQ(mapped("cloud-abc"), "20240101_000000_aaaaaa");
  EXPECT_TRUE(logs_.contains("Found existing Ondrel session via sessions list cloud_session_id=cloud-abc "
                             "ondrel_session_id=20240101_000000_aaaaaa"));
}

TEST_F(OndrelSessionsTest, ListingNamingTheCloudSessionWithoutAnIdLeadsToCreation) {
  ondrel_.program().on({"sessions", "list"}).stdout(
      "ID                       TITLE\n20240303_000000_cccccc   newer, unrelated\nsess-1                   cloud-x\n");
  auto id = resolve("cloud-x");
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, ondrel_.sessions().at(0).id);
  EXPECT_NE(*id, "20240303_000000_cccccc");
  EXPECT_EQ(cli_lines().at(1), "-z Session init");
  EXPECT_EQ(mapped("cloud-x"), *id);
}

TEST(SessionIdOnLineNaming, TheRowOfTheCloudSessionOnly) {
  struct Case {
    std::string name;
    std::string listing;
    std::string cloud;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {.name = "its row further down", .listing = "20240202_000000_bbbbbb  other\n20240101_000000_aaaaaa  S-1\n",
       .cloud = "S-1", .expected = "20240101_000000_aaaaaa"},
      {.name = "letter case differs", .listing = "20240101_000000_aaaaaa  My Chat\n", .cloud = "my chat",
       .expected = "20240101_000000_aaaaaa"},
      {.name = "carriage returns and padding", .listing = "ID\r\n  20240101_000000_aaaaaa \t S-1  \r\n", .cloud = "S-1",
       .expected = "20240101_000000_aaaaaa"},
      {.name = "the first naming row with an id", .listing = "S-1 (no id here)\n20240101_000000_aaaaaa S-1 again\n",
       .cloud = "S-1", .expected = "20240101_000000_aaaaaa"},
      {.name = "named nowhere", .listing = "20240101_000000_aaaaaa  other\n", .cloud = "S-1"},
      {.name = "an id split over two lines", .listing = "20240101_000000\n_aaaaaa S-1\n", .cloud = "S-1"},
      {.name = "upper-case hex is no id", .listing = "20240101_000000_AAAAAA S-1\n", .cloud = "S-1"},
      {.name = "a cloud id across a line break", .listing = "20240101_000000_aaaaaa S-\n1\n", .cloud = "S-\n1"},
      {.name = "an empty listing", .cloud = "S-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_id_on_line_naming(c.listing, c.cloud), c.expected);
  }
}

TEST_F(OndrelSessionsTest, RefusedRenameStillMapsAndWarns) {
  ondrel_.program().on({"sessions", "rename", "*", "*"}).stderr("  rename refused\n").exit(1);
  auto id = resolve("cloud-8");
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(mapped("cloud-8"), *id);
  EXPECT_TRUE(logs_.contains("Ondrel session rename to cloud session id failed; continuing with discovered session id "
                             "cloud_session_id=cloud-8 ondrel_session_id=" + *id + " detail=rename refused"));
}

TEST_F(OndrelSessionsTest, HungListingIsKilledAndASessionCreated) {
  const auto pid_file = hang(ondrel_.program().on({"sessions", "list"}), "list");
  for (const auto limit : hang_limits()) {
    const std::string cloud_id = "cloud-9-" + std::to_string(limit.count());
    const std::size_t lines = cli_lines().size();
    const std::size_t sessions = ondrel_.sessions().size();
    fs::remove(pid_file);
    auto id = resolve(cloud_id, limit);
    const auto hung = [](const std::string& line) { return line == "sessions list"; };
    if (!set_up_in_time(pid_file, lines, hung, limit)) continue;
    ASSERT_TRUE(id) << id.error().to_string();
    ASSERT_EQ(ondrel_.sessions().size(), sessions + 1);
    EXPECT_EQ(*id, ondrel_.sessions().back().id);
    EXPECT_EQ(cli_lines().at(lines + 1), "-z Session init");
    EXPECT_TRUE(process_ended(std::stoi(read_file(pid_file))));
    EXPECT_EQ(mapped(cloud_id), *id);
    return;
  }
  FAIL() << "the calls around the hung listing were never on time";
}

TEST_F(OndrelSessionsTest, HungRenameIsKilledWarnedAndTheSessionMapped) {
  const auto pid_file = hang(ondrel_.program().on({"sessions", "rename", "*", "*"}), "rename");
  for (const auto limit : hang_limits()) {
    const std::string cloud_id = "cloud-10-" + std::to_string(limit.count());
    const std::size_t lines = cli_lines().size();
    fs::remove(pid_file);
    auto id = resolve(cloud_id, limit);
    const auto hung = [](const std::string& line) { return line.starts_with("sessions rename "); };
    if (!set_up_in_time(pid_file, lines, hung, limit)) continue;
    ASSERT_TRUE(id) << id.error().to_string();
    ASSERT_TRUE(hung_in_time(pid_file)) << "no rename was made";
    EXPECT_TRUE(process_ended(std::stoi(read_file(pid_file))));
    EXPECT_TRUE(logs_.contains("Ondrel session rename to cloud session id failed; continuing with discovered session id "
                               "cloud_session_id=" + cloud_id + " ondrel_session_id=" + *id +
                               " detail=timed out after " + std::to_string(limit.count()) + " seconds"));
    EXPECT_EQ(mapped(cloud_id), *id);
    return;
  }
  FAIL() << "the calls around the hung rename were never on time";
}

TEST_F(OndrelSessionsTest, FailedResolutionLeavesTheMapAlone) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string cloud_id;
    std::string expected;
  };
  auto& program = ondrel_.program();
  const std::vector<Case> cases = {
      {.name = "blank cloud id, before the map is read", .arrange = [&] { root_.write(map_file(), "{broken"); },
       .cloud_id = "  ", .expected = "cloud_session_id is empty; cannot resolve Ondrel session."},
      {.name = "unreadable map", .arrange = [&] { root_.write(map_file(), "{broken"); }, .cloud_id = "cloud-q",
       .expected = "JSON error: key must be a string at line 1 column 2"},
      {.name = "creation fails",
       .arrange =
           [&] {
             program.on({"-z", "Session init"}).stderr("boom\n").exit(1);
           },
       .cloud_id = "cloud-q",
       .expected = "Ondrel CLI session creation failed (1): boom\n"},
      {.name = "creation hangs",
       .arrange =
           [&] {
             hang(program.on({"-z", "Session init"}), "create");
           },
       .cloud_id = "cloud-q",
       .expected = "Failed to read Ondrel session creation output: timed out after 1 seconds"},
      {.name = "latest listing fails", .arrange = [&] { program.on_line(kLatestListing).stderr(" nope \n").exit(4); },
       .cloud_id = "cloud-q", .expected = "Ondrel sessions list failed while discovering latest session id (4): nope"},
      {.name = "latest listing hangs", .arrange = [&] { hang(program.on_line(kLatestListing), "latest"); },
       .cloud_id = "cloud-q",
       .expected = "Failed to run Ondrel sessions list while discovering latest session id: timed out after 1 seconds"},
      {.name = "latest listing shows no id", .arrange = [&] { program.on_line(kLatestListing).stdout("ID  TITLE\n"); },
       .cloud_id = "cloud-q", .expected = "Ondrel session bootstrap did not yield a discoverable session id."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    program.clear_rules();
    fs::remove(map_file());
    c.arrange();
    const bool had_map = fs::exists(map_file());
    EXPECT_EQ(outcome(resolve(c.cloud_id, 1s)), "error: " + c.expected);
    EXPECT_EQ(fs::exists(map_file()), had_map);
    if (had_map) {
      EXPECT_EQ(read_file(map_file()), "{broken");
    }
  }
}

TEST_F(OndrelSessionsTest, MissingOrUnstartableCliFailsTheResolution) {
  const fs::path missing = root_ / "bin/ondrel";
  EXPECT_EQ(outcome(resolve_or_create_ondrel_session("cloud-q", missing)),
            "error: Ondrel CLI executable not found at '" + missing.string() + "'. Cannot create session.");

  // The CLI cannot be started any more by the time of the rename.
  ondrel_.add_session("20240303_000000_cccccc");
  ondrel_.program().on_line(kLatestListing).stdout("20240303_000000_cccccc\n").shell("chmod a-x '" + cli().string() +
                                                                                    "'");
  EXPECT_EQ(outcome(resolve("cloud-q")),
            "error: Failed to rename Ondrel session '20240303_000000_cccccc' to cloud session id: "
            "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(map_file()));
}

// A map the disk refuses is held: the session is given, the next turn of the same cloud session
// finds it again, and the refusal is said once.
TEST_F(OndrelSessionsTest, UnsavableMapStillGivesTheSessionAndKeepsIt) {
  foundation::forget_state_writes();
  root_.write("var/lib/velk-ondrel/runtime", "a file where the folder should be");
  auto id = resolve("cloud-11");
  ASSERT_TRUE(id) << id.error().to_string();
  auto again = resolve("cloud-11");
  foundation::forget_state_writes();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *id);
  EXPECT_TRUE(logs_.contains("Resolved cloud session to existing Ondrel session cloud_session_id=cloud-11"));
  EXPECT_EQ(logs_.count("cannot write state file"), 1u);
  EXPECT_FALSE(logs_.contains("Failed to persist gateway session map"));
}

TEST_F(OndrelSessionsTest, GatewaySessionIsCreatedOnceAndKept) {
  fs::create_directories(runtime_dir());
  const fs::path file = runtime_dir() / "gateway-current-session.txt";
  auto id = get_or_create_gateway_ondrel_session(cli());
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, ondrel_.sessions().at(0).id);
  EXPECT_EQ(read_file(file), *id);
  const auto calls = bin_.calls("ondrel");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].args, ElementsAre("-z", "Gateway session init"));
  EXPECT_EQ(calls[0].cwd, fs::current_path().string());
  EXPECT_EQ(calls[1].line(), kLatestListing);
  EXPECT_EQ(calls[1].cwd, workdir_.path().string());
  EXPECT_TRUE(logs_.contains("Created persistent gateway Ondrel session ondrel_session_id=" + *id));

  velk::testing::write_file(file, "20240404_000000_dddddd\n");
  EXPECT_EQ(outcome(get_or_create_gateway_ondrel_session(cli())), "id: 20240404_000000_dddddd");
  EXPECT_EQ(cli_lines().size(), 2u);
}

TEST_F(OndrelSessionsTest, GatewaySessionCreationOutcomeIsIgnored) {
  fs::create_directories(runtime_dir());
  velk::testing::write_file(runtime_dir() / "gateway-current-session.txt", " \n");
  ondrel_.add_session("20240505_000000_eeeeee");
  ondrel_.program().on({"-z", "Gateway session init"}).stderr("failed\n").exit(1);
  EXPECT_EQ(outcome(get_or_create_gateway_ondrel_session(cli())), "id: 20240505_000000_eeeeee");
  EXPECT_EQ(read_file(runtime_dir() / "gateway-current-session.txt"), "20240505_000000_eeeeee");
}

TEST_F(OndrelSessionsTest, GatewaySessionWithoutAListedIdWritesNothing) {
  fs::create_directories(runtime_dir());
  ondrel_.program().on_line(kLatestListing).stdout("no sessions yet\n");
  EXPECT_EQ(outcome(get_or_create_gateway_ondrel_session(cli())), "error: Failed to obtain new Ondrel session ID");
  EXPECT_FALSE(fs::exists(runtime_dir() / "gateway-current-session.txt"));
}

// The id that cannot be written is held: later turns use it rather than starting a session each,
// the folder is not made, and the refusal is said once.
TEST_F(OndrelSessionsTest, GatewaySessionWithoutItsFolderIsReturnedHeldAndSaidOnce) {
  foundation::forget_state_writes();
  auto id = get_or_create_gateway_ondrel_session(cli());
  ASSERT_TRUE(id) << id.error().to_string();
  auto again = get_or_create_gateway_ondrel_session(cli());
  foundation::forget_state_writes();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(bin_.calls("ondrel").size(), 2u) << "one session made, not one per call";
  EXPECT_FALSE(fs::exists(runtime_dir()));
  EXPECT_EQ(logs_.count("cannot write state file"), 1u);
  EXPECT_TRUE(logs_.contains("No such file or directory"));
}

TEST_F(OndrelSessionsTest, CloudSessionCreationTakesTheReportedId) {
  auto& program = ondrel_.program();
  program.on_prefix({"chat"}).stdout("Hi there\nSession: 20240606_000000_ffffff\n");
  EXPECT_EQ(outcome(create_ondrel_session_for_cloud(cli())), "id: 20240606_000000_ffffff");
  ASSERT_EQ(bin_.calls("ondrel").size(), 1u);
  EXPECT_THAT(bin_.calls("ondrel")[0].args, ElementsAre("chat", "-q", "Session init"));
  EXPECT_TRUE(logs_.contains("Created Ondrel session for cloud gateway ondrel_session_id=20240606_000000_ffffff"));

  program.on_prefix({"chat"}).stdout("Hi there\n");
  EXPECT_EQ(outcome(create_ondrel_session_for_cloud(cli())),
            "error: Ondrel chat session creation did not return a session ID.");
  program.on_prefix({"chat"}).stderr("down\n").exit(1);
  EXPECT_EQ(outcome(create_ondrel_session_for_cloud(cli())), "error: Ondrel CLI exited with 1: down");
  EXPECT_FALSE(fs::exists(map_file()));
}

TEST(FirstSessionIdInOutput, FindsTheFirstWellFormedId) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {"ID                      Title\n20250101_120000_abcdef  chat\n", "20250101_120000_abcdef"},
      {"a 20250101_120000_abcdef b 20250102_120000_abcdef", "20250101_120000_abcdef"},
      {"20250101_12\n0000_abcdef", "20250101_120000_abcdef"},
      {"2025\t0101_\r\n120000_\fabc def", "20250101_120000_abcdef"},
      {"x20250101_120000_abcdefy", "20250101_120000_abcdef"},
      {"20250101_120000_ABCDEF", std::nullopt},
      {"20250101_120000_abcdeg", std::nullopt},
      {"20250101_\v120000_abcdef", std::nullopt},
      {"2025 0101_1200", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_session_id_in_output(c.text), c.id) << c.text;
}

}  // namespace
}  // namespace velk::daemon::gateway
