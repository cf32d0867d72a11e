// The file bridge in process against the fake cloud: each test queues operations on the claim
// route, runs passes and reads the completions the fake cloud received.
#include "daemon/bridges/file_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/http_client.h"
#include "daemon/foundation/system_root.h"
#include "testing/bridge_device.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/log_capture.h"
#include "testing/syscall_pause.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged_child.h"

namespace velk::daemon::bridges {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::FakeFileOperation;
using Json = nlohmann::json;

constexpr std::size_t kSizeLimit = 52'428'800;
constexpr std::int64_t kFixedTime = 1769846709;  // 2026-01-31T08:05:09Z

std::string files_bootstrap_state(bool setup_complete) {
  return testing::bridge_bootstrap_state("velk-files", setup_complete);
}

FakeFileOperation op(std::string operation, std::string path, std::string mode = "ondrel") {
  FakeFileOperation o;
  o.operation = std::move(operation);
  o.path = std::move(path);
  o.mode = std::move(mode);
  return o;
}

FakeFileOperation with_contents(FakeFileOperation o, std::string_view bytes) {
  o.contents_base64 = foundation::base64_encode(bytes);
  return o;
}

// Every regular file below `root` with its contents, and every other entry by its kind.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = "file:" + testing::read_file(it->path());
    } else {
      out[rel] = "dir";
    }
  }
  return out;
}

class FileBridgeTest : public ::testing::Test {
 protected:
  FileBridgeTest() {
    config_ = testing::bridge_device_config(cloud_, state_.path(), "velk-files");
    save_device("device-1");
    outside_.write("sentinel", "keep me");
  }

  ~FileBridgeTest() override {
    // No operation of any test may change anything outside the allowed trees.
    EXPECT_EQ(testing::read_file(outside_ / "sentinel"), "keep me");
  }

  void save_device(std::optional<std::string> device_id) {
    cloud::CloudBridgeState state;
    state.device_id = std::move(device_id);
    state.device_credential = credential_;
    ASSERT_TRUE(cloud::save_cloud_bridge_state(config_.cloud->bridge_state_path, state));
  }

  fs::path home() const { return system_ / "var/lib/velk-ondrel/setup/runtime/ondrel/data"; }
  fs::path projects() const { return home() / ".velk_data/Projects"; }

  std::vector<testing::FakeCloudRequest> completions() const {
    return cloud_.requests_on(testing::kFileOperationCompleteRoute);
  }

  // Queues the operation, runs one pass and returns the body of the completion it posted.
  std::string run_raw(const FakeFileOperation& operation) {
    testing::script_file_operation(cloud_, operation);
    cloud_.clear_requests();  // the fake cloud copies what it hands out; keep that small
    auto pass = tick_cloud_file_bridge(config_);
    EXPECT_TRUE(pass) << pass.error().to_string();
    const auto posted = completions();
    if (posted.size() != 1) {
      ADD_FAILURE() << "no completion for " << operation.operation << " " << operation.path;
      return "{}";
    }
    EXPECT_EQ(posted.back().path, "/api/v1/devices/device-1/files/operations/" + operation.operation_id + "/complete");
    EXPECT_EQ(posted.back().signature_valid, true);
    return posted.back().body;
  }
  Json run(const FakeFileOperation& operation) { return Json::parse(run_raw(operation)); }

  // The failure text of a failed completion, or "succeeded".
  std::string outcome_of(const FakeFileOperation& operation) {
    const Json done = run(operation);
    if (done.value("state", "") == "succeeded") return "succeeded";
    EXPECT_FALSE(done.contains("result"));
    const std::string summary = done.value("summary", "");
    constexpr std::string_view kPrefix = "Ondrel file operation failed: ";
    EXPECT_TRUE(summary.starts_with(kPrefix)) << summary;
    return summary.substr(std::min(summary.size(), kPrefix.size()));
  }

  static std::vector<std::string> names_in(const Json& listing) {
    std::vector<std::string> names;
    for (const auto& entry : listing["entries"]) names.push_back(entry["name"]);
    return names;
  }

  testing::LogCapture logs_;
  testing::TempDir state_{"velk-files-state"};
  testing::TempDir system_{"velk-files-root"};
  testing::TempDir outside_{"velk-files-outside"};
  foundation::ScopedSystemRoot root_{system_.path()};
  testing::FakeCloud cloud_;
  std::string credential_ = cloud_.issue_credential();
  foundation::RuntimeDaemonConfig config_;
};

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

TEST_F(FileBridgeTest, DownloadLimitIsExactlyFiftyMebibytes) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  for (const auto& [name, size] : {std::pair{"exact", kSizeLimit}, std::pair{"over", kSizeLimit + 1}}) {
    FILE* f = std::fopen((projects() / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(size)), 0);
    std::fclose(f);
  }
  // Whole-file bodies are checked as text: parsing 70 MB of JSON in a test costs more than the bridge.
  const std::string exact = run_raw(op("download_file", ".velk_data/Projects/exact"));
  const std::string head = R"({"state":"succeeded","summary":"Prepared file download in ondrel mode at )"
                           R"('.velk_data/Projects/exact'.","result":{"fileName":"exact","contentType":)"
                           R"("application/octet-stream","byteCount":52428800,"contentsBase64":")";
  EXPECT_EQ(exact.size(), head.size() + foundation::base64_encoded_length(kSizeLimit) + 3);
  EXPECT_TRUE(exact.starts_with(head));
  EXPECT_TRUE(exact.ends_with("AAA=\"}}"));
  EXPECT_EQ(exact.find_first_not_of('A', head.size()), exact.size() - 4);
  EXPECT_EQ(outcome_of(op("download_file", ".velk_data/Projects/over")),
            "file exceeds the 52428800 byte transfer limit");

}

TEST_F(FileBridgeTest, UploadLimitIsExactlyFiftyMebibytes) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  // The claim that carries the whole upload is over the usual 10 MiB answer cap.
  auto upload_of = [&](std::size_t size, char fill) {
    std::string claim = R"({"operationId":"op-1","operation":"upload_file","mode":"ondrel",)"
                        R"("path":".velk_data/Projects","fileName":"up","contentsBase64":")";
    foundation::base64_encode_append(claim, std::string(size, fill));
    claim += "\"}";
    cloud_.script(std::string(testing::kFileOperationClaimRoute), testing::FakeCloudResponse::json(200, std::move(claim)));
    cloud_.clear_requests();
    EXPECT_TRUE(tick_cloud_file_bridge(config_));
    return Json::parse(completions().back().body).value("summary", "");
  };
  EXPECT_EQ(upload_of(kSizeLimit, 'u'), "Uploaded file in ondrel mode at '.velk_data/Projects'.");
  EXPECT_EQ(fs::file_size(projects() / "up"), kSizeLimit);
  EXPECT_EQ(upload_of(kSizeLimit + 1, 'v'), "Ondrel file operation failed: file exceeds the 52428800 byte transfer limit");
  EXPECT_EQ(fs::file_size(projects() / "up"), kSizeLimit);  // the earlier upload stands
}

// A claim answer over the claim row's cap (72 MiB) is not read, but the operation is claimed: one
// whose first bytes name it gets the failed completion a decoded file over the limit gets, and is
// no longer left claimed. One whose id comes only after the contents fails the pass as before.
TEST_F(FileBridgeTest, AClaimOverTheAnswerCapIsCompletedAsFailed) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string url = cloud_.base_url() + "/api/v1/devices/device-1/files/operations/claim-next";
  struct Case {
    std::string name;
    std::string head;
    std::size_t file_bytes;
    bool completed;
  };
  const std::string write_head = R"({"operationId":"op-big","operation":"write_file","mode":"ondrel",)"
                                 R"("path":".velk_data/Projects/big","contentsBase64":")";
  const Case cases[] = {
      {"a write of 56 MiB", write_head, 56 * kMiB, true},
      {"a write of 200 MiB", write_head, 200 * kMiB, true},
      {"an upload, id and fields padded", R"(  {"operation" : "upload_file", "fileName":"big", "append":false,)"
                                          R"( "operationId" : "op-big", "contentsBase64":")",
       56 * kMiB, true},
      {"the id after the contents", R"({"operation":"write_file","contentsBase64":")", 56 * kMiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.script(std::string(testing::kFileOperationClaimRoute),
                  testing::FakeCloudResponse::padded(200, c.head, c.head.size() + c.file_bytes / 3 * 4 + 2));
    cloud_.clear_requests();
    auto pass = tick_cloud_file_bridge(config_);
    if (!c.completed) {
      ASSERT_FALSE(pass);
      EXPECT_EQ(pass.error().to_string(),
                "cloud request to " + url + " returned HTTP 200 with an empty body; expected JSON");
      EXPECT_TRUE(completions().empty());
      continue;
    }
    ASSERT_TRUE(pass) << pass.error().to_string();
    const auto posted = completions();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].path, "/api/v1/devices/device-1/files/operations/op-big/complete");
    EXPECT_TRUE(posted[0].signature_valid);
    EXPECT_EQ(posted[0].body,
              R"({"state":"failed","summary":"Ondrel file operation failed: file exceeds the 52428800 byte transfer limit"})");
    EXPECT_FALSE(fs::exists(projects() / "big"));
  }
  EXPECT_THAT(logs_.text(), HasSubstr("velk Cloud file operation claim was over the answer cap; completing it as failed"));
}

// The bridge polls for claims several times a second, nearly always for nothing: a claim is read
// with libcurl's own buffer, though its cap lets it carry a whole file.
TEST_F(FileBridgeTest, ClaimPollsTakeNoLargeReadBuffer) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  const auto before = foundation::http_large_read_buffers();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick_cloud_file_bridge(config_));  // answered 204
  EXPECT_EQ(run(op("list_dir", ".velk_data/Projects"))["state"], "succeeded");
  EXPECT_EQ(foundation::http_large_read_buffers(), before);
}

TEST_F(FileBridgeTest, AListingHoldsAtMost512Entries) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  fs::create_directory(projects() / "many");
  for (int i = 0; i < 600; ++i) testing::write_file(projects() / "many" / ("f" + std::to_string(1000 + i)), "");
  const Json done = run(op("list_dir", ".velk_data/Projects/many"));
  const auto names = names_in(done["result"]);
  EXPECT_EQ(names.size(), 512u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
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

TEST_F(FileBridgeTest, HostilePathsChangeNothingOutside) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  fs::create_directory_symlink(outside_.path(), projects() / "evil");
  fs::create_symlink(outside_ / "sentinel", projects() / "file-link");
  const auto before = snapshot(outside_.path());
  const std::string escapes = "resolved path escapes the Ondrel Home root";

  auto upload_named = [&](std::string name) {
    auto o = with_contents(op("upload_file", ".velk_data/Projects"), "x");
    o.file_name = std::move(name);
    return o;
  };
  const std::pair<FakeFileOperation, std::string> cases[] = {
      {with_contents(op("write_file", "../x"), "x"), "file paths cannot contain traversal segments"},
      {with_contents(op("write_file", "a/../b"), "x"), "file paths cannot contain traversal segments"},
      {with_contents(op("write_file", "/etc"), "x"), "Ondrel Home paths must be relative"},
      {op("list_dir", "/etc"), "Ondrel Home paths must be relative"},
      {op("list_dir", ".velk_data/Projects/evil"), escapes},
      {op("download_file", ".velk_data/Projects/evil/sentinel"), escapes},
      {op("download_file", ".velk_data/Projects/file-link"), escapes},
      {with_contents(op("write_file", ".velk_data/Projects/evil/x"), "x"), escapes},
      {with_contents(op("write_file", ".velk_data/Projects/evil/sentinel"), "x"), escapes},
      {with_contents(op("create_file", ".velk_data/Projects/evil/x"), "x"), escapes},
      {op("create_directory", ".velk_data/Projects/evil/x"), escapes},
      {op("delete_path", ".velk_data/Projects/evil/sentinel"), escapes},
      {with_contents(op("write_file", ".velk_data/Projects/file-link"), "x"), "refusing to overwrite a symbolic link"},
      {upload_named("../x"), "file names must be a single path segment"},
      {upload_named("a/b"), "file names must be a single path segment"},
      {upload_named(" .. "), "file names must be a single path segment"},
      {upload_named("file-link"), "refusing to overwrite a symbolic link"},
      {op("download_file", "/proc/1/status", "full"), "refusing to manage restricted virtual filesystem path '/proc'"},
      {op("delete_path", "/", "full"), "refusing to delete a file-manager root"},
      {op("delete_path", "", "ondrel"), "refusing to delete a file-manager root"},
  };
  for (const auto& [operation, expected] : cases) {
    EXPECT_EQ(outcome_of(operation), expected) << operation.operation << " " << operation.path;
  }
  fs::create_directory_symlink("/sys", outside_ / "to-sys");
  EXPECT_EQ(outcome_of(op("list_dir", (outside_ / "to-sys").string(), "full")),
            "refusing to manage restricted virtual filesystem path '/sys'");
  fs::remove(outside_ / "to-sys");

  // A link to an outside folder is an existing folder to create_directory: nothing changes.
  EXPECT_EQ(outcome_of(op("create_directory", ".velk_data/Projects/evil")), "succeeded");
  EXPECT_EQ(snapshot(outside_.path()), before);

  // delete_path removes the link, never its target.
  EXPECT_EQ(outcome_of(op("delete_path", ".velk_data/Projects/evil")), "succeeded");
  EXPECT_FALSE(fs::exists(fs::symlink_status(projects() / "evil")));
  EXPECT_EQ(snapshot(outside_.path()), before);

  // A recursive delete of a tree holding a link removes the link only.
  fs::create_directories(projects() / "tree/deep");
  fs::create_directory_symlink(outside_.path(), projects() / "tree/deep/out");
  auto remove = op("delete_path", ".velk_data/Projects/tree");
  remove.recursive = true;
  EXPECT_EQ(outcome_of(remove), "succeeded");
  EXPECT_FALSE(fs::exists(projects() / "tree"));
  EXPECT_EQ(snapshot(outside_.path()), before);
}

TEST_F(FileBridgeTest, VelkDataSwappedForAnOutsideLinkRefusesEveryOndrelOperation) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  fs::remove_all(home() / ".velk_data");
  fs::create_directory_symlink(outside_.path(), home() / ".velk_data");
  struct stat before {};
  ASSERT_EQ(::stat(outside_.path().c_str(), &before), 0);
  auto upload = with_contents(op("upload_file", ""), "x");
  upload.file_name = "u";
  auto remove = op("delete_path", "x");
  remove.recursive = true;
  for (const auto& operation :
       {op("list_dir", ""), op("list_dir", ".velk_data"), op("download_file", ".velk_data/sentinel"),
        with_contents(op("write_file", "x"), "x"), with_contents(op("create_file", "x"), "x"), upload,
        op("create_directory", "x"), remove}) {
    EXPECT_EQ(outcome_of(operation), "resolved path escapes the Ondrel Home root") << operation.operation;
  }
  EXPECT_EQ(snapshot(outside_.path()), (std::map<std::string, std::string>{{"sentinel", "file:keep me"}}));
  struct stat after {};
  ASSERT_EQ(::stat(outside_.path().c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_FALSE(fs::exists(home() / "x"));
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

TEST_F(FileBridgeTest, RacingFolderSwapsNeverReachTheOutside) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  fs::create_directory(projects() / "d");
  fs::create_directory_symlink(outside_.path(), projects() / "d-alt");
  const auto before = snapshot(outside_.path());

  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // Swaps "d" between the real folder and the link to the outside folder until killed.
    const std::string d = (projects() / "d").string();
    const std::string alt = (projects() / "d-alt").string();
    for (;;) ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
  }
  int ran = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string n = std::to_string(round);
    auto upload = with_contents(op("upload_file", ".velk_data/Projects/d"), "u");
    upload.file_name = "up" + n;
    auto remove = op("delete_path", ".velk_data/Projects/d/w" + n);
    remove.recursive = true;
    for (const auto& operation :
         {with_contents(op("write_file", ".velk_data/Projects/d/w" + n), "w"), upload,
          with_contents(op("create_file", ".velk_data/Projects/d/c" + n), "c"),
          op("create_directory", ".velk_data/Projects/d/m" + n), op("delete_path", ".velk_data/Projects/d/up" + n),
          remove, op("delete_path", ".velk_data/Projects/d/sentinel")}) {
      testing::script_file_operation(cloud_, operation);
      ASSERT_TRUE(tick_cloud_file_bridge(config_));
      ++ran;
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(completions().size(), static_cast<std::size_t>(ran));
  EXPECT_EQ(snapshot(outside_.path()), before);
}

class FileBridgeGateTest : public FileBridgeTest {};

TEST_F(FileBridgeGateTest, NoClaimBeforeSetupOrWithoutADeviceId) {
  state_.write("bootstrap-state.json", files_bootstrap_state(false));
  EXPECT_TRUE(tick_cloud_file_bridge(config_));
  fs::remove(state_ / "bootstrap-state.json");
  EXPECT_TRUE(tick_cloud_file_bridge(config_));
  state_.write("bootstrap-state.json", files_bootstrap_state(true));
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    save_device(id);
    EXPECT_TRUE(tick_cloud_file_bridge(config_));
  }
  auto no_cloud = config_;
  no_cloud.cloud.reset();
  EXPECT_TRUE(tick_cloud_file_bridge(no_cloud));
  EXPECT_EQ(cloud_.request_count(testing::kFileOperationClaimRoute), 0u);

  save_device("device-1");
  EXPECT_TRUE(tick_cloud_file_bridge(config_));  // answered 204
  const auto claims = cloud_.requests_on(testing::kFileOperationClaimRoute);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].body, "{}");
  EXPECT_EQ(claims[0].path, "/api/v1/devices/device-1/files/operations/claim-next");
  EXPECT_TRUE(completions().empty());
}

TEST_F(FileBridgeGateTest, UnreadableClaimsFailThePassAndPostNothing) {
  const std::string url = cloud_.base_url() + "/api/v1/devices/device-1/files/operations/claim-next";
  cloud_.script(std::string(testing::kFileOperationClaimRoute), testing::FakeCloudResponse::json(200, "  "));
  auto empty = tick_cloud_file_bridge(config_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "cloud request to " + url + " returned HTTP 200 with an empty body; expected JSON");

  cloud_.script(std::string(testing::kFileOperationClaimRoute),
                testing::FakeCloudResponse::json(200, R"({"operationId":"o","operation":"list_dir","mode":""})"));
  auto no_path = tick_cloud_file_bridge(config_);
  ASSERT_FALSE(no_path);
  EXPECT_THAT(no_path.error().to_string(), HasSubstr("strict error: missing field `path`"));
  EXPECT_THAT(no_path.error().to_string(), HasSubstr("lenient error: missing field `path`"));

  cloud_.script(std::string(testing::kFileOperationClaimRoute),
                testing::FakeCloudResponse::json(
                    200, R"({"operationId":"o","operation":"list_dir","mode":"","path":"","recursive":"yes"})"));
  EXPECT_FALSE(tick_cloud_file_bridge(config_));
  EXPECT_TRUE(completions().empty());

  // A valid claim with bytes after it is read leniently, with a warning.
  testing::FakeFileOperation listing = op("list_dir", "");
  cloud_.script(std::string(testing::kFileOperationClaimRoute),
                testing::FakeCloudResponse::json(200, testing::file_operation_json(listing) + " trailing"));
  ASSERT_TRUE(tick_cloud_file_bridge(config_));
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_THAT(logs_.text(), HasSubstr("cloud response had trailing bytes after JSON; parsed the leading value leniently"));
}

TEST_F(FileBridgeGateTest, ARejectedCompletionFailsThePassAndIsNotRetried) {
  cloud_.script(std::string(testing::kFileOperationCompleteRoute), testing::FakeCloudResponse::json(500, "down"));
  testing::script_file_operation(cloud_, op("list_dir", ""));
  auto pass = tick_cloud_file_bridge(config_);
  ASSERT_FALSE(pass);
  EXPECT_THAT(pass.error().to_string(), HasSubstr("/files/operations/op-1/complete returned HTTP 500: down"));
  EXPECT_EQ(completions().size(), 1u);
  EXPECT_TRUE(tick_cloud_file_bridge(config_));
  EXPECT_EQ(completions().size(), 1u);
}

}  // namespace
}  // namespace velk::daemon::bridges

namespace velk::daemon::bridges {
namespace {

ClaimDeviceFileOperationResponse full_write(const fs::path& target, std::string_view bytes) {
  ClaimDeviceFileOperationResponse op;
  op.operation_id = "w";
  op.operation = "write_file";
  op.mode = "full";
  op.path = target.string();
  op.contents_base64 = foundation::base64_encode(bytes);
  return op;
}

int write_in_child(const fs::path& target, const std::string& bytes) {
  auto op = full_write(target, bytes);
  std::string out;
  return execute_claimed_file_operation(op, out) ? 0 : 1;
}

std::vector<std::string> names_below(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// A kill at every step of a write over an existing file leaves the old bytes or the new ones,
// never a cut or empty file.
TEST(FileBridgeWrite, AKillAtAnyStepLeavesTheOldFileOrTheNewOne) {
  testing::TempDir dir("velk-write-kill");
  const fs::path target = dir / "big.bin";
  const std::string old_bytes(3 << 20, 'o');
  const std::string new_bytes((3 << 20) + 5, 'n');
  int rounds = 0, old_seen = 0;
  for (int kill_at = 1;; ++kill_at) {
    testing::write_file(target, old_bytes);
    const auto run = testing::run_killed_after_syscall(
        [&] { return write_in_child(target, new_bytes); },
        {SYS_openat, SYS_write, SYS_ftruncate, SYS_fsync, SYS_fdatasync, SYS_fchown, SYS_fchmod, SYS_rename,
         SYS_renameat, SYS_renameat2, SYS_unlinkat, SYS_close},
        kill_at);
    const std::string now = testing::read_file(target);
    if (!run.killed) {
      EXPECT_EQ(run.code, 0);
      EXPECT_TRUE(now == new_bytes);
      break;
    }
    ++rounds;
    if (now == old_bytes) {
      ++old_seen;
    } else {
      ASSERT_TRUE(now == new_bytes) << "killed after call " << kill_at << ": " << now.size() << " bytes";
    }
    ASSERT_LT(kill_at, 10000);
  }
  EXPECT_GT(rounds, 0);
  EXPECT_GT(old_seen, 0);
}

TEST(FileBridgeWrite, AReplacedFileKeepsItsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  testing::TempDir dir("velk-write-owner");
  const fs::path target = dir.write("kept.txt", "old");
  ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(target.c_str(), 02640), 0);
  auto op = full_write(target, "new contents");
  std::string out;
  ASSERT_TRUE(execute_claimed_file_operation(op, out));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(testing::read_file(target), "new contents");
  EXPECT_EQ(names_below(dir.path()), std::vector<std::string>{"kept.txt"});

  // A new file gets 0666 less the umask, as before.
  const mode_t previous = ::umask(022);
  auto fresh = full_write(dir / "fresh.txt", "x");
  ASSERT_TRUE(execute_claimed_file_operation(fresh, out));
  ::umask(previous);
  ASSERT_EQ(::stat((dir / "fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Of the files named like its temporary files, a write removes only what a writer of the daemon's
// own user that died left beside it: the exact ".velk-write-" naming, owned by that user, named
// over a minute ago. Another account's files stay however old, and so does a name of the daemon's
// own that appeared just now, whatever its mtime.
TEST(FileBridgeWrite, TheTemporarySweepRemovesOnlyWhatTheDaemonLeft) {
  using namespace std::chrono_literals;
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's files needs root";
  struct Case {
    std::string name;
    std::string file;
    bool another_account;
    std::chrono::seconds mtime_back;   // the leftover's mtime is set back by this much
    std::chrono::seconds clock_ahead;  // the write runs this much later
    bool removed;
  };
  const std::vector<Case> cases = {
      {"another account's, two minutes old", ".velk-write-0123456789abcdef", true, 0s, 2min, false},
      {"another account's, a year old", ".velk-write-0123456789abcdef", true, 0s, 24h * 365, false},
      {"own, named just now, modified an hour ago", ".velk-write-0123456789abcdef", false, 1h, 0s, false},
      {"own, capital hex digits, two minutes old", ".velk-write-0123456789ABCDEF", false, 0s, 2min, false},
      {"own, fifteen hex digits, two minutes old", ".velk-write-0123456789abcde", false, 0s, 2min, false},
      {"own, named two minutes ago", ".velk-write-0123456789abcdef", false, 0s, 2min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("velk-write-sweep");
    const fs::path leftover = dir / c.file;
    if (c.another_account) {
      ASSERT_EQ(testing::run_unprivileged(dir.path(),
                                          [&] {
                                            testing::write_file(leftover, "theirs");
                                            return std::string("made");
                                          }),
                "made");
    } else {
      testing::write_file(leftover, "ours");
    }
    struct stat made {};
    ASSERT_EQ(::lstat(leftover.c_str(), &made), 0);
    ASSERT_EQ(made.st_uid != 0, c.another_account);
    if (c.mtime_back > 0s) {
      const std::time_t back = ::time(nullptr) - c.mtime_back.count();
      const timespec times[2] = {{back, 0}, {back, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    foundation::ManualClock later(std::chrono::system_clock::now() + c.clock_ahead);
    const foundation::ScopedClock use(later);
    auto op = full_write(dir / "target.txt", "new");
    std::string out;
    ASSERT_TRUE(execute_claimed_file_operation(op, out));
    EXPECT_EQ(testing::read_file(dir / "target.txt"), "new");
    EXPECT_EQ(fs::exists(leftover), !c.removed);
  }
}

// A write that fails midway (here at the file size limit) leaves the old file whole and no
// temporary file behind.
TEST(FileBridgeWrite, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  testing::TempDir dir("velk-write-fail");
  const fs::path target = dir.write("kept.bin", "old bytes");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto op = full_write(target, std::string(1 << 20, 'n'));
    std::string out;
    const auto done = execute_claimed_file_operation(op, out);
    ::_exit(!done && done.error().to_string().starts_with("I/O error: File too large") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string now = testing::read_file(target);
  EXPECT_TRUE(now == "old bytes") << now.size() << " bytes";
  EXPECT_EQ(names_below(dir.path()), std::vector<std::string>{"kept.bin"});
}

// A file with a second name, and a file that another file is bind-mounted on (as containers and
// units do with "/etc/hosts"): a rename would leave the other name with the old bytes, or fail
// with "Device or resource busy". Both are written in place by write_file and upload_file, and
// both names show the new bytes.
TEST(FileBridgeWrite, LinkedAndMountedFilesAreWrittenInPlace) {
  struct Shape {
    const char* name;
    // Makes `other` a second name of `target`, or mounts it on `target`; false where not permitted.
    std::function<bool(const fs::path& target, const fs::path& other)> make;
  };
  const std::vector<Shape> shapes = {
      {"hard link",
       [](const fs::path& target, const fs::path& other) {
         fs::remove(other);
         fs::create_hard_link(target, other);
         return true;
       }},
      {"bind mount",
       [](const fs::path& target, const fs::path& other) {
         return ::mount(other.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
       }},
  };
  bool mounting_refused = false;
  for (const auto& shape : shapes) {
    for (const std::string operation : {"write_file", "upload_file"}) {
      SCOPED_TRACE(std::string(shape.name) + ", " + operation);
      testing::TempDir dir("velk-write-in-place");
      const fs::path target = dir.write("work/target.txt", "old bytes of the target");
      const fs::path other = dir.write("other.txt", "old bytes of the other");
      if (!shape.make(target, other)) {
        mounting_refused = true;
        continue;
      }
      auto op = full_write(target, "new");
      if (operation == "upload_file") {
        op.operation = "upload_file";
        op.path = (dir / "work").string();
        op.file_name = "target.txt";
      }
      std::string out;
      const auto written = execute_claimed_file_operation(op, out);
      EXPECT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(testing::read_file(target), "new");
      EXPECT_EQ(testing::read_file(other), "new");
      EXPECT_EQ(names_below(dir / "work"), std::vector<std::string>{"target.txt"});
      ::umount2(target.c_str(), MNT_DETACH);
    }
  }
  if (mounting_refused) GTEST_SKIP() << "bind mounts are not permitted here; the linked file was written";
}

}  // namespace
}  // namespace velk::daemon::bridges
