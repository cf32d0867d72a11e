// The file bridge in process against the fake cloud: each test queues operations on the claim
// route, runs passes and reads the completions the fake cloud received. Here: what each operation
// does and answers, in the Ondrel home and on the full file system.
#include "daemon/bridges/file_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/bridges/file_bridge_test_support.h"
#include "daemon/foundation/base64.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges {
namespace {

using namespace test_support;

constexpr std::int64_t kFixedTime = 1769846709;  // 2026-01-31T08:05:09Z

void set_time(const fs::path& path) {
  const timespec times[2] = {{kFixedTime, 0}, {kFixedTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(FileBridgeTest, ListsAFolderExactly) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  fs::create_directory(projects() / "z");
  testing::write_file(projects() / "a", "1");
  testing::write_file(projects() / "B", "22");
  testing::write_file(projects() / "C", "333");
  fs::create_directory_symlink("z", projects() / "link");
  fs::permissions(projects() / "z", fs::perms(0755));
  fs::permissions(projects() / "a", fs::perms(0644));
  fs::permissions(projects() / "B", fs::perms(0444));
  fs::permissions(projects() / "C", fs::perms(0600));
  for (const char* name : {"z", "a", "B", "C", "link"}) set_time(projects() / name);

  const std::string entry = R"(,"modifiedAtIso":"2026-01-31T08:05:09Z","isReadonly":)";
  EXPECT_EQ(
      run_raw(op("list_dir", ".velk_data/Projects", "ondrelHome")),
      R"({"state":"succeeded","summary":"Listed files in ondrelHome mode at '.velk_data/Projects'.","result":)"
      R"({"mode":"ondrel","rootLabel":"Velk Data","path":".velk_data/Projects","entries":[)"
      R"({"name":"z","path":".velk_data/Projects/z","kind":"directory")" + entry + R"(false},)"
      R"({"name":"a","path":".velk_data/Projects/a","kind":"file","sizeBytes":1)" + entry + R"(false},)"
      R"({"name":"B","path":".velk_data/Projects/B","kind":"file","sizeBytes":2)" + entry + R"(true},)"
      R"({"name":"C","path":".velk_data/Projects/C","kind":"file","sizeBytes":3)" + entry + R"(false},)"
      R"({"name":"link","path":".velk_data/Projects/link","kind":"symlink")" + entry + R"(false}]}})");

  fs::create_directory(home() / "Projects");
  const Json top = run(op("list_dir", "Projects", "ondrelHome"));
  EXPECT_EQ(top["summary"], "Listed files in ondrelHome mode at 'Projects'.");
  EXPECT_EQ(top["result"]["mode"], "ondrel");
  EXPECT_EQ(top["result"]["rootLabel"], "ONDREL_HOME");
  EXPECT_EQ(top["result"]["path"], "Projects");

  const Json root = run(op("list_dir", " ./ ", ""));
  EXPECT_EQ(root["summary"], "Listed files in  mode at ' ./ '.");  // mode and path as received
  EXPECT_EQ(root["result"]["path"], "");
  EXPECT_THAT(names_in(root["result"]), ::testing::ElementsAre(".velk_data", "Projects"));
  EXPECT_EQ(root["result"]["entries"][0]["path"], ".velk_data");
}

TEST_F(FileBridgeTest, UploadWriteDownloadCreateFolderAndDeleteFollowEachOther) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  auto upload = with_contents(op("upload_file", ".velk_data/Projects"), "hello");
  upload.file_name = "a.txt";
  Json done = run(upload);
  EXPECT_EQ(done["summary"], "Uploaded file in ondrel mode at '.velk_data/Projects'.");
  EXPECT_EQ(done["result"]["path"], ".velk_data/Projects");
  EXPECT_THAT(names_in(done["result"]), ::testing::ElementsAre("a.txt"));

  auto append = with_contents(op("write_file", ".velk_data/Projects/a.txt"), " world");
  append.append = true;
  done = run(append);
  EXPECT_EQ(done["summary"], "Saved file in ondrel mode at '.velk_data/Projects/a.txt'.");
  EXPECT_EQ(done["result"]["entries"][0]["sizeBytes"], 11);
  EXPECT_EQ(testing::read_file(projects() / "a.txt"), "hello world");

  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  done = run(with_contents(op("write_file", ".velk_data/Projects/bin"), binary));  // new file
  EXPECT_EQ(done["state"], "succeeded");
  EXPECT_EQ(run(with_contents(op("write_file", ".velk_data/Projects/a.txt"), "bye"))["state"], "succeeded");
  EXPECT_EQ(testing::read_file(projects() / "a.txt"), "bye");  // replaced, not appended

  done = run(op("download_file", ".velk_data/Projects/bin"));
  EXPECT_EQ(done["summary"], "Prepared file download in ondrel mode at '.velk_data/Projects/bin'.");
  EXPECT_EQ(done["result"].dump(), Json({{"byteCount", 256},
                                         {"contentType", "application/octet-stream"},
                                         {"contentsBase64", foundation::base64_encode(binary)},
                                         {"fileName", "bin"}})
                                       .dump());
  EXPECT_EQ(foundation::base64_decode(done["result"]["contentsBase64"].get<std::string>()).value(), binary);
  EXPECT_THAT(completions().back().body, HasSubstr(R"("result":{"fileName":"bin","contentType":)"));

  done = run(op("create_directory", ".velk_data/Projects/sub/"));
  EXPECT_EQ(done["summary"], "Created folder in ondrel mode at '.velk_data/Projects/sub/'.");
  EXPECT_THAT(names_in(done["result"]), ::testing::ElementsAre("sub", "a.txt", "bin"));
  EXPECT_EQ(run(op("create_directory", ".velk_data/Projects/sub"))["state"], "succeeded");  // exists: no change
  auto inner = with_contents(op("upload_file", ".velk_data/Projects/sub"), "x");
  inner.file_name = "report.txt ";
  done = run(inner);
  EXPECT_THAT(names_in(done["result"]), ::testing::ElementsAre("report.txt "));

  EXPECT_EQ(outcome_of(op("delete_path", ".velk_data/Projects/sub")),
            "I/O error: Directory not empty (os error 39)");
  auto remove = op("delete_path", ".velk_data/Projects/sub");
  remove.recursive = true;
  done = run(remove);
  EXPECT_EQ(done["summary"], "Deleted path in ondrel mode at '.velk_data/Projects/sub'.");
  EXPECT_EQ(done["result"]["path"], ".velk_data/Projects");
  EXPECT_THAT(names_in(done["result"]), ::testing::ElementsAre("a.txt", "bin"));
  EXPECT_FALSE(fs::exists(projects() / "sub"));

  EXPECT_EQ(outcome_of(op("create_directory", ".velk_data/Projects/a.txt")),
            "target path already exists and is not a directory");
  EXPECT_EQ(outcome_of(with_contents(op("create_file", ".velk_data/Projects/a.txt"), "x")),
            "I/O error: File exists (os error 17)");
  EXPECT_EQ(testing::read_file(projects() / "a.txt"), "bye");
  EXPECT_EQ(outcome_of(with_contents(op("write_file", ".velk_data/Projects"), "x")),
            "I/O error: Is a directory (os error 21)");
  EXPECT_EQ(outcome_of(with_contents(op("create_file", ".velk_data/Projects/empty"), "")), "succeeded");
  EXPECT_EQ(testing::read_file(projects() / "empty"), "");
  done = run(op("download_file", ".velk_data/Projects/empty"));
  EXPECT_EQ(done["result"]["byteCount"], 0);
  EXPECT_EQ(done["result"]["contentsBase64"], "");
}

TEST_F(FileBridgeTest, ContentsMustBeStrictStandardBase64) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  auto padded = op("write_file", ".velk_data/Projects/t");
  padded.contents_base64 = " \n aGk= \t";  // blanks around are trimmed
  EXPECT_EQ(outcome_of(padded), "succeeded");
  EXPECT_EQ(testing::read_file(projects() / "t"), "hi");
  for (const char* bad : {"aGk", "aGVs\nbG8=", "aG k=", "aGk-", "aGk_"}) {
    auto o = op("write_file", ".velk_data/Projects/t");
    o.contents_base64 = bad;
    EXPECT_THAT(outcome_of(o), ::testing::StartsWith("invalid base64 file content: ")) << bad;
  }
  EXPECT_EQ(testing::read_file(projects() / "t"), "hi");
  EXPECT_EQ(outcome_of(op("write_file", ".velk_data/Projects/t")), "file content is required");
  auto unnamed = with_contents(op("upload_file", ".velk_data/Projects"), "x");
  EXPECT_EQ(outcome_of(unnamed), "upload file name is required");
  unnamed.file_name = "u";
  unnamed.path = ".velk_data/Projects/t";
  EXPECT_EQ(outcome_of(unnamed), "upload target is not a directory");
}

TEST_F(FileBridgeTest, AnEntryThatBreaksTheNameRuleFailsTheListingButNotTheWrite) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  testing::write_file(projects() / "a\\b", "");
  EXPECT_EQ(outcome_of(op("list_dir", ".velk_data/Projects")), "file names must be a single path segment");
  EXPECT_EQ(outcome_of(with_contents(op("write_file", ".velk_data/Projects/new"), "n")),
            "file names must be a single path segment");
  EXPECT_EQ(testing::read_file(projects() / "new"), "n");
}

TEST_F(FileBridgeTest, UnknownOperationFailsItsCompletion) {
  EXPECT_EQ(run_raw(op("List_dir", "")),
            R"({"state":"failed","summary":"Ondrel file operation failed: unsupported file operation 'List_dir'"})");
  EXPECT_EQ(outcome_of(op("list_dir", "x", "Full")), "unsupported file access mode 'Full'");
}

TEST_F(FileBridgeTest, SpecialFilesFailAtOnceAndTheNextOperationRuns) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  ASSERT_EQ(::mkfifo((projects() / "fifo").c_str(), 0666), 0);
  auto upload = with_contents(op("upload_file", ".velk_data/Projects"), "x");
  upload.file_name = "fifo";
  auto next = with_contents(op("write_file", ".velk_data/Projects/after"), "ok");
  next.operation_id = "op-2";
  testing::script_file_operation(cloud_, with_contents(op("write_file", ".velk_data/Projects/fifo"), "x"));
  testing::script_file_operation(cloud_, upload);
  testing::script_file_operation(cloud_, op("download_file", ".velk_data/Projects/fifo"));
  testing::script_file_operation(cloud_, next);
  for (int pass = 0; pass < 4; ++pass) ASSERT_TRUE(tick_cloud_file_bridge(config_));
  const auto posted = completions();
  ASSERT_EQ(posted.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Json::parse(posted[i].body)["summary"], "Ondrel file operation failed: path is not a regular file") << i;
  }
  EXPECT_EQ(Json::parse(posted[3].body)["state"], "succeeded");
  EXPECT_EQ(testing::read_file(projects() / "after"), "ok");

  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  const fs::path device = outside_ / "null-device";
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  EXPECT_EQ(outcome_of(with_contents(op("write_file", device.string(), "full"), "x")), "path is not a regular file");
  auto onto_device = with_contents(op("upload_file", outside_.path().string(), "full"), "x");
  onto_device.file_name = "null-device";
  EXPECT_EQ(outcome_of(onto_device), "path is not a regular file");
  EXPECT_EQ(outcome_of(op("download_file", device.string(), "full")), "path is not a regular file");
  fs::remove(device);
}

TEST_F(FileBridgeTest, FullFilesystemModeWorksOnAbsolutePaths) {
  const std::string folder = (outside_ / "work").string();
  EXPECT_EQ(outcome_of(op("create_directory", folder, "fullFilesystem")), "succeeded");
  const Json written = run(with_contents(op("write_file", folder + "/f.txt", "full"), "data"));
  EXPECT_EQ(written["result"]["mode"], "full");
  EXPECT_EQ(written["result"]["rootLabel"], "Full filesystem");
  EXPECT_EQ(written["result"]["path"], folder);
  EXPECT_EQ(written["result"]["entries"][0]["path"], folder + "/f.txt");
  const Json root = run(op("list_dir", "/", "full"));
  EXPECT_THAT(names_in(root["result"]), ::testing::Contains("etc"));
  for (const auto& e : root["result"]["entries"]) EXPECT_EQ(e["path"], "/" + e["name"].get<std::string>());
  EXPECT_FALSE(fs::exists(home()));  // full-filesystem work never makes the home tree
}

}  // namespace
}  // namespace velk::daemon::bridges
