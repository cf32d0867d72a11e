#include "daemon/apps/application_jobs.h"

#include <gtest/gtest.h>

#include "daemon/apps/agent_compile.h"
#include "daemon/apps/apps_test_support.h"

namespace velk::daemon::apps {
namespace {
namespace fs = std::filesystem;
using test::job_with_payload;
using testing::read_file;
using testing::write_file;

const std::string kPage = R"(<!doctype html>
<html lang="en">
  <head>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
    <meta name="robots" content="noindex" />
    <!-- velk-placeholder -->
    <title>&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; — velk Application</title>
    <style>
      :root { color-scheme: dark; font-family: Inter, system-ui, sans-serif; }
      body { margin: 0; background: #0f172a; color: #e2e8f0; }
      main { max-width: 720px; margin: 0 auto; padding: 3rem 1.5rem; }
      h1 { font-size: 1.5rem; margin: 0 0 0.5rem; }
      .desc { opacity: 0.8; margin: 0 0 1.5rem; }
      .hint { font-size: 0.875rem; opacity: 0.6; border-top: 1px solid #1e293b; padding-top: 1rem; }
    </style>
  </head>
  <body>
    <main>
      <h1>&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;</h1>
      <p class="desc"> a &lt;tiny&gt; app </p>
      <p class="hint">This is a velk-managed placeholder. Build your app over SSH and place your files in this project folder; velk serves <code>index.html</code> through the tunnel.</p>
    </main>
  </body>
</html>
)";

std::string placeholder_payload(std::string_view name, std::string_view extra = "") {
  return std::string(R"({"applicationId":"app-1","applicationName":")") + std::string(name) +
         R"(","projectSlug":"My Demo")" + std::string(extra) + "}";
}

TEST(PlaceholderJob, WritesPageManifestAndSummaryExactly) {
  test::ScratchHome home;
  auto done = materialize_application_placeholder(
      job_with_payload(R"({"applicationId":"app-1","applicationName":"<b>Tom & \"Jerry\"</b>",)"
                       R"("description":" a <tiny> app ","projectSlug":"My Demo","unknown":1})",
                       "2026-03-01T10:00:00.123+01:00"),
      "kitchen-pi");
  ASSERT_TRUE(done) << done.error().to_string();
  const fs::path dir = home.projects() / "my-demo";
  EXPECT_EQ(done->state, "succeeded");
  EXPECT_EQ(done->progress_percent, 100);
  EXPECT_FALSE(done->agent_session_id);
  EXPECT_FALSE(done->support_bundle_artifact);
  EXPECT_EQ(done->summary, "Application '<b>Tom & \"Jerry\"</b>' placeholder materialized on kitchen-pi; project at " +
                               dir.string() + ".");
  EXPECT_EQ(read_file(dir / "index.html"), kPage);
  EXPECT_EQ(read_file(dir / "velk.manifest.json"),
            "{\n  \"applicationId\": \"app-1\",\n  \"applicationName\": \"<b>Tom & \\\"Jerry\\\"</b>\",\n"
            "  \"createdAtUtc\": \"2026-03-01T10:00:00.123+01:00\",\n  \"kind\": \"placeholder\",\n"
            "  \"projectSlug\": \"My Demo\"\n}");
}

TEST(PlaceholderJob, PageIsRewrittenOnlyWhileItIsAPlaceholder) {
  test::ScratchHome home;
  const fs::path page = home.projects() / "my-demo" / "index.html";
  ASSERT_TRUE(materialize_application_placeholder(job_with_payload(placeholder_payload("First")), "dev"));
  // Whitespace-only description: no paragraph, line 21 holds six spaces.
  ASSERT_TRUE(materialize_application_placeholder(
      job_with_payload(placeholder_payload("Second", R"(,"description":" \t ")")), "dev"));
  EXPECT_NE(read_file(page).find("<title>Second \xe2\x80\x94 velk Application</title>\n"), std::string::npos);
  EXPECT_NE(read_file(page).find("</h1>\n      \n      <p class=\"hint\">"), std::string::npos);

  write_file(page, "<h1>mine</h1>");
  ASSERT_TRUE(materialize_application_placeholder(job_with_payload(placeholder_payload("Third")), "dev"));
  EXPECT_EQ(read_file(page), "<h1>mine</h1>");
  EXPECT_NE(read_file(page.parent_path() / "velk.manifest.json").find("Third"), std::string::npos);

  write_file(page, "\xff\xfe not text");
  ASSERT_TRUE(materialize_application_placeholder(job_with_payload(placeholder_payload("Fourth")), "dev"));
  EXPECT_NE(read_file(page).find("<h1>Fourth</h1>"), std::string::npos);
}

TEST(PlaceholderJob, LinksInTheFolderAreNeverWrittenThrough) {
  test::ScratchHome home;
  const fs::path dir = home.projects() / "my-demo";
  fs::create_directories(dir);
  const fs::path outside_manifest = home.root() / "outside.json";
  const fs::path outside_page = home.root() / "outside.bin";
  write_file(outside_manifest, "keep");
  write_file(outside_page, "\xff keep");
  fs::create_symlink(outside_manifest, dir / "velk.manifest.json");
  auto manifest = materialize_application_placeholder(job_with_payload(placeholder_payload("A")), "dev");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().to_string(), "failed to write velk.manifest.json " + (dir / "velk.manifest.json").string() +
                                              ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(outside_manifest), "keep");

  fs::remove(dir / "velk.manifest.json");
  fs::remove(dir / "index.html");
  fs::create_symlink(outside_page, dir / "index.html");
  auto page = materialize_application_placeholder(job_with_payload(placeholder_payload("A")), "dev");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().to_string(), "I/O error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(outside_page), "\xff keep");
}

// ".velk_data" as a link to a folder elsewhere: the jobs fail naming it and make nothing there.
TEST(PlaceholderJob, ALinkedVelkDataIsRefusedAndNothingIsMadeThroughIt) {
  test::ScratchHome home;
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, home.home() / ".velk_data");
  const std::string refusal = "refusing to follow the symbolic link at " + (home.home() / ".velk_data").string();
  auto placed = materialize_application_placeholder(job_with_payload(placeholder_payload("A")), "dev");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().to_string(), refusal);
  auto compiled = compile_agent(job_with_payload(R"({"agentId":"agent-7","agentName":"A","agentSlug":"a","agentPath":"p",)"
                                                 R"("builderPrompt":"b","sessionSources":[],"applicationSources":[]})"),
                                "dev");
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().to_string(), refusal);
  auto deleted = delete_application(job_with_payload(R"({"applicationId":"app-1","projectSlug":"My Demo"})"), "dev");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().to_string(), refusal);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// An empty "ONDREL_HOME" is the working folder: the jobs work on ".velk_data" there.
TEST(PlaceholderJob, AnEmptyHomeWorksInTheWorkingFolder) {
  test::ScratchHome home;
  testing::ScopedEnv env;
  env.set("ONDREL_HOME", "");
  const fs::path previous = fs::current_path();
  fs::current_path(home.home());
  auto placed = materialize_application_placeholder(job_with_payload(placeholder_payload("A")), "dev");
  const bool page = fs::is_regular_file(home.projects() / "my-demo" / "index.html");
  auto deleted = delete_application(job_with_payload(R"({"applicationId":"app-1","projectSlug":"My Demo"})"), "dev");
  fs::current_path(previous);
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(placed->summary, "Application 'A' placeholder materialized on dev; project at .velk_data/Projects/my-demo.");
  EXPECT_TRUE(page);
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(deleted->summary, "Application 'app-1' deleted on dev; project directory .velk_data/Projects/my-demo removed.");
  EXPECT_FALSE(fs::exists(home.projects() / "my-demo"));
}

TEST(PlaceholderJob, PayloadFaultsAreNamed) {
  test::ScratchHome home;
  reports::CloudRemoteJob none;
  EXPECT_EQ(materialize_application_placeholder(none, "dev").error().to_string(),
            "materialize-application-placeholder job payload was missing");
  EXPECT_EQ(materialize_application_placeholder(job_with_payload("null"), "dev").error().to_string(),
            "materialize-application-placeholder job payload was missing");
  EXPECT_EQ(materialize_application_placeholder(job_with_payload(R"({"applicationId":"a","applicationName":"n"})"), "dev")
                .error()
                .to_string(),
            "materialize-application-placeholder job payload was invalid: missing field `projectSlug`");
  EXPECT_EQ(delete_application(job_with_payload(R"({"applicationId":5})"), "dev").error().to_string(),
            "delete-application job payload was invalid: invalid type: integer `5`, expected a string");
}

// Every job that names a project folder keeps to the projects folder.
class Containment : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(home_.home() / "sentinel", "keep");
    write_file(home_.root() / "etc-like/passwd", "keep");
  }
  std::string payload(const std::string& path_key) const {
    return R"({"applicationId":"app-1","applicationName":"A","projectSlug":"demo")" + path_key + "}";
  }
  // Nothing but the root's own folders and what the job may create inside the projects folder.
  void expect_nothing_outside() const {
    EXPECT_EQ(read_file(home_.home() / "sentinel"), "keep");
    EXPECT_EQ(read_file(home_.root() / "etc-like/passwd"), "keep");
    for (const auto& entry : fs::directory_iterator(home_.home())) {
      EXPECT_TRUE(entry.path().filename() == ".velk_data" || entry.path().filename() == "sentinel") << entry.path();
    }
    for (const auto& entry : fs::directory_iterator(home_.home() / ".velk_data")) {
      EXPECT_TRUE(entry.path().filename() == "Projects" || entry.path().filename() == "Sessions") << entry.path();
    }
  }
  test::ScratchHome home_;
};

TEST_F(Containment, FoldersOutsideTheProjectsFolderAreRefused) {
  const std::string outside = (home_.root() / "etc-like").string();
  const struct {
    std::string key;     // the "projectPath" member, or a slug/fallback pair
    std::string folder;  // as the refusal names it; empty: the empty-path text
  } cases[] = {
      {R"(,"projectPath":"")", ""},
      {R"(,"projectPath":"/")", "/"},
      {R"(,"projectPath":")" + outside + "\"", outside},
      {R"(,"projectPath":"../..")", (home_.home() / "../..").string()},
      {R"(,"projectPath":"apps/demo")", (home_.home() / "apps/demo").string()},
      {R"(,"projectPath":".velk_data/Projects")", (home_.home() / ".velk_data/Projects").string()},
      {R"(,"projectPath":".velk_data/Projects/../x")", (home_.home() / ".velk_data/Projects/../x").string()},
  };
  for (const auto& c : cases) {
    const std::string text = c.folder.empty() ? "application job payload has an empty projectPath"
                                              : "application project directory " + c.folder + " is outside " +
                                                    home_.projects().string();
    auto placed = materialize_application_placeholder(job_with_payload(payload(c.key)), "dev");
    ASSERT_FALSE(placed) << c.key;
    EXPECT_EQ(placed.error().to_string(), text);
    auto deleted = delete_application(job_with_payload(payload(c.key)), "dev");
    ASSERT_FALSE(deleted) << c.key;
    EXPECT_EQ(deleted.error().to_string(), text);
  }
  // A link in the folder's place is never created through (a delete removes it as a link).
  fs::create_directories(home_.projects());
  fs::create_symlink(home_.root() / "etc-like", home_.projects() / "evil");
  auto placed = materialize_application_placeholder(
      job_with_payload(payload(R"(,"projectPath":".velk_data/Projects/evil")")), "dev");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().to_string(), "failed to create project directory " +
                                            (home_.home() / ".velk_data/Projects/evil").string() +
                                            ": refusing to follow the symbolic link at " +
                                            (home_.projects() / "evil").string());
  fs::remove(home_.projects() / "evil");
  for (const std::string& fallback : std::vector<std::string>{"..", ".", "/etc", outside}) {
    const std::string slugless = R"({"applicationId":")" + fallback + R"(","applicationName":"A","projectSlug":"--"})";
    auto placed = materialize_application_placeholder(job_with_payload(slugless), "dev");
    ASSERT_FALSE(placed) << fallback;
    EXPECT_NE(placed.error().to_string().find(" is outside "), std::string::npos);
    ASSERT_FALSE(delete_application(job_with_payload(slugless), "dev")) << fallback;
  }
  expect_nothing_outside();
}

TEST_F(Containment, FoldersInsideTheProjectsFolderAreAccepted) {
  const std::string inside = (home_.projects() / "abs").string();
  const struct {
    std::string key;
    fs::path made;
  } cases[] = {
      {R"(,"projectPath":".velk_data/Projects/demo")", home_.projects() / "demo"},
      {R"(,"projectPath":".velk_data/Projects/a/../b")", home_.projects() / "b"},
      {R"(,"projectPath":")" + inside + "\"", home_.projects() / "abs"},
  };
  for (const auto& c : cases) {
    auto placed = materialize_application_placeholder(job_with_payload(payload(c.key)), "dev");
    ASSERT_TRUE(placed) << c.key << ": " << placed.error().to_string();
    EXPECT_TRUE(fs::is_regular_file(c.made / "index.html")) << c.key;
    auto deleted = delete_application(job_with_payload(payload(c.key)), "dev");
    ASSERT_TRUE(deleted) << c.key << ": " << deleted.error().to_string();
    EXPECT_FALSE(fs::exists(c.made)) << c.key;
  }
  expect_nothing_outside();
}

TEST_F(Containment, DeleteRemovesLinksAsLinks) {
  const fs::path target = home_.root() / "etc-like";
  fs::create_directories(home_.projects() / "demo");
  fs::create_symlink(target, home_.projects() / "demo" / "inner");
  write_file(home_.projects() / "demo" / "index.html", "x");
  auto deleted = delete_application(job_with_payload(payload("")), "dev");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(deleted->summary, "Application 'app-1' deleted on dev; project directory " +
                                  (home_.projects() / "demo").string() + " removed.");
  EXPECT_FALSE(fs::exists(home_.projects() / "demo"));

  fs::create_symlink(target, home_.projects() / "demo");
  ASSERT_TRUE(delete_application(job_with_payload(payload("")), "dev"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(home_.projects() / "demo")));
  expect_nothing_outside();
}

TEST_F(Containment, DeleteWithoutAFolderOrAPath) {
  auto missing = delete_application(job_with_payload(R"({"applicationId":"app-9","projectSlug":"nope"})"), "dev");
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_EQ(missing->summary, "Application 'app-9' deleted on dev; no on-disk project directory was present.");

  auto neither = delete_application(job_with_payload(R"({"applicationId":"app-9"})"), "dev");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().to_string(), "application job payload missing projectSlug or projectPath");

  write_file(home_.projects() / "file", "x");
  auto file = delete_application(job_with_payload(R"({"applicationId":"a","projectSlug":"file"})"), "dev");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), foundation::DaemonError::Kind::Io);
  EXPECT_EQ(read_file(home_.projects() / "file"), "x");
}

}  // namespace
}  // namespace velk::daemon::apps
