// The built velk-daemon in loop mode against the fake cloud: its file bridge claims queued
// operations and posts their completions, and claims nothing until setup is complete.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/bridges/file_bridge_daemon_test_support.h"
#include "daemon/foundation/base64.h"
#include "testing/daemon_process.h"
#include "testing/descriptor_watch.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/file_tree.h"
#include "testing/newer_calls.h"
#include "testing/private_tmp.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges {
namespace {

using namespace test_support;

TEST_F(FileBridgeDaemonTest, RunsAFullFilesystemSequence) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  const std::string folder = work_.path().string();
  const std::string file = folder + "/notes.txt";
  auto write = full("w-1", "write_file", file);
  write.contents_base64 = foundation::base64_encode("line one\n");
  testing::script_file_operation(cloud_, write);
  auto posted = completions(1);
  ASSERT_EQ(posted.size(), 1u) << daemon_.stdout_so_far();
  EXPECT_EQ(posted[0].path, "/api/v1/devices/device-1/files/operations/w-1/complete");
  const std::regex written(
      R"(\{"state":"succeeded","summary":"Saved file in full mode at ')" + file +
      R"('.","result":\{"mode":"full","rootLabel":"Full filesystem","path":")" + folder +
      R"(","entries":\[\{"name":"notes.txt","path":")" + file +
      R"(","kind":"file","sizeBytes":9,"modifiedAtIso":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","isReadonly":false\}\]\}\})");
  EXPECT_TRUE(std::regex_match(posted[0].body, written)) << posted[0].body;
  EXPECT_EQ(work_.read("notes.txt"), "line one\n");

  // With the time fixed, every later completion is known to the byte.
  const timespec times[2] = {{1769846709, 0}, {1769846709, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  testing::script_file_operation(cloud_, full("l-2", "list_dir", folder));
  testing::script_file_operation(cloud_, full("d-3", "download_file", file));
  testing::script_file_operation(cloud_, full("x-4", "delete_path", file));
  posted = completions(4);
  ASSERT_EQ(posted.size(), 4u) << daemon_.stdout_so_far();
  const std::string entry = R"({"name":"notes.txt","path":")" + file +
                            R"(","kind":"file","sizeBytes":9,"modifiedAtIso":"2026-01-31T08:05:09Z","isReadonly":false})";
  EXPECT_EQ(posted[1].body, R"({"state":"succeeded","summary":"Listed files in full mode at ')" + folder +
                                R"('.","result":{"mode":"full","rootLabel":"Full filesystem","path":")" + folder +
                                R"(","entries":[)" + entry + "]}}");
  EXPECT_EQ(posted[2].body, R"({"state":"succeeded","summary":"Prepared file download in full mode at ')" + file +
                                R"('.","result":{"fileName":"notes.txt","contentType":"application/octet-stream",)"
                                R"("byteCount":9,"contentsBase64":"bGluZSBvbmUK"}})");
  EXPECT_EQ(posted[3].body, R"({"state":"succeeded","summary":"Deleted path in full mode at ')" + file +
                                R"('.","result":{"mode":"full","rootLabel":"Full filesystem","path":")" + folder +
                                R"(","entries":[]}})");
  EXPECT_EQ(posted[3].path, "/api/v1/devices/device-1/files/operations/x-4/complete");
  EXPECT_FALSE(fs::exists(file));

  auto result = daemon_.stop();
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("failed to process velk Cloud file bridge"))) << result.out;
}

// The daemon run as it is and with every call newer than an old kernel or sandbox profile refused
// (EPERM, ENOSYS): a folder is created, a file written, created and uploaded into it, the folder
// listed, a file downloaded and the folder deleted with all it holds, each reported as done and
// each done as reported.
class RefusedCallsFileBridgeDaemonTest : public FileBridgeDaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedCallsFileBridgeDaemonTest, EachOperationDoesWhatItReports) {
  daemon_.launched_through(testing::newer_calls_refused_launcher(GetParam()));
  ASSERT_NO_FATAL_FAILURE(start(true));
  const fs::path folder = work_ / "sub";
  std::string uploaded;
  for (int i = 0; i < 200 * 1024; ++i) uploaded.push_back(static_cast<char>((i * 131) >> 3));
  const auto with_contents = [](testing::FakeFileOperation op, std::string_view contents) {
    op.contents_base64 = foundation::base64_encode(contents);
    return op;
  };
  auto upload = with_contents(full("u-4", "upload_file", folder.string()), uploaded);
  upload.file_name = "up.bin";
  auto remove = full("x-7", "delete_path", folder.string());
  remove.recursive = true;
  const auto holds = [](const fs::path& file, const std::string& bytes) {
    return fs::is_regular_file(file) && testing::read_file(file) == bytes;
  };
  const struct {
    testing::FakeFileOperation operation;
    const char* verb;                 // of the summary
    std::function<bool()> on_disk;  // what the operation left, looked at once it is reported
  } steps[] = {
      {full("c-1", "create_directory", folder.string()), "Created folder", [&] { return fs::is_directory(folder); }},
      {with_contents(full("w-2", "write_file", (folder / "notes.txt").string()), "line one\n"), "Saved file",
       [&] { return holds(folder / "notes.txt", "line one\n"); }},
      {with_contents(full("n-3", "create_file", (folder / "new.txt").string()), "created"), "Created file",
       [&] { return holds(folder / "new.txt", "created"); }},
      {upload, "Uploaded file", [&] { return holds(folder / "up.bin", uploaded); }},
      {full("l-5", "list_dir", folder.string()), "Listed files", [] { return true; }},
      {full("d-6", "download_file", (folder / "up.bin").string()), "Prepared file download", [] { return true; }},
      {remove, "Deleted path", [&] { return !fs::exists(fs::symlink_status(folder)); }},
  };
  std::vector<nlohmann::json> done;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].operation.operation);
    testing::script_file_operation(cloud_, steps[i].operation);
    const auto posted = completions(i + 1);
    ASSERT_EQ(posted.size(), i + 1) << daemon_.stdout_so_far();
    done.push_back(nlohmann::json::parse(posted[i].body));
    EXPECT_EQ(done[i].value("state", ""), "succeeded") << posted[i].body.substr(0, 500);
    EXPECT_THAT(done[i].value("summary", ""), ::testing::StartsWith(steps[i].verb)) << posted[i].body.substr(0, 500);
    EXPECT_TRUE(steps[i].on_disk());
  }
  ASSERT_EQ(done.size(), std::size(steps));
  std::map<std::string, std::uint64_t> listed;
  for (const auto& entry : done[4].value("result", nlohmann::json::object()).value("entries", nlohmann::json::array())) listed[entry.value("name", "")] = entry.value("sizeBytes", 0u);
  EXPECT_EQ(listed, (std::map<std::string, std::uint64_t>{{"new.txt", 7}, {"notes.txt", 9}, {"up.bin", uploaded.size()}}));
  const auto download = done[5].value("result", nlohmann::json::object());
  EXPECT_EQ(download.value("byteCount", 0u), uploaded.size());
  EXPECT_TRUE(foundation::base64_decode(download.value("contentsBase64", "")) == uploaded);
  EXPECT_EQ(done[6].value("result", nlohmann::json::object()).value("entries", nlohmann::json::array()), nlohmann::json::array())
      << done[6].dump();
  daemon_.stop();
}

INSTANTIATE_TEST_SUITE_P(NewerCalls, RefusedCallsFileBridgeDaemonTest, ::testing::ValuesIn(testing::kNewerCallRefusals),
                         testing::refusal_name);

// An agent's chain of 2,000 nested folders goes by a recursive delete under the usual limit of
// 1,024 open files, and the daemon holds few descriptors while it works.
TEST_F(FileBridgeDaemonTest, ADeepChainOfFoldersIsDeletedWithFewDescriptors) {
  daemon_.open_file_limit(1024);
  ASSERT_NO_FATAL_FAILURE(start(true));
  testing::make_folder_chain(work_ / "deep", 2000);
  testing::DescriptorWatch descriptors(daemon_.pid());
  auto remove = full("x-1", "delete_path", (work_ / "deep").string());
  remove.recursive = true;
  testing::script_file_operation(cloud_, remove);
  const auto posted = completions(1);
  ASSERT_EQ(posted.size(), 1u) << daemon_.stdout_so_far();
  EXPECT_THAT(posted[0].body, HasSubstr(R"({"state":"succeeded","summary":"Deleted path in full mode)")) << posted[0].body;
  EXPECT_FALSE(fs::exists(work_ / "deep"));
  EXPECT_LT(descriptors.peak(), 200u);
  daemon_.stop();
}

// The deletes of these tests run on a tmpfs of this program's own, in a mount namespace of its own
// (testing/private_tmp.h): a removal that went wrong reaches no file of the host.
TEST(RemovalTests, RunOnATmpfsOfTheirOwn) {
  EXPECT_EQ(testing::private_tmp_failure(testing::temp_root()), "");
}

// A folder of 19,500 files moved out of a 20,000-file tree while a recursive delete is stopped
// inside it, and another folder or a link to a folder outside put in its place: the rest of the
// tree goes (the new folder too, a link as a link), the moved folder stays where it went with every
// file it held but the one removal that may have been under way, nothing else there is touched,
// and the operation fails naming the folder and saying the rest was removed. An attempt whose
// delete was past the folder before it could be moved proves nothing and is made again.
TEST_F(FileBridgeDaemonTest, AFolderMovedAwayDuringARecursiveDeleteIsNamedAndKeepsWhatItHeld) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  work_.write("outside/keep", "kept");
  testing::make_wide_tree(work_ / "outside/own", 4, 10);
  const auto outside = testing::tree_contents(work_ / "outside");
  std::size_t operations = 0;
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to a folder outside put in its place" : "another folder put in its place");
    bool made = false;
    for (int attempt = 1; attempt <= 5 && !made; ++attempt) {
      const std::string name = "tree-" + std::to_string(++operations);
      const fs::path tree = work_ / name;
      testing::write_file(tree / "index.html", "x");
      testing::make_wide_tree(tree / "src", 5, 100);
      testing::make_wide_tree(tree / "big", 100, 195);
      auto remove = full("x-" + name, "delete_path", tree.string());
      remove.recursive = true;
      testing::script_file_operation(cloud_, remove);
      const fs::path went = dir_ / ("big-" + name);
      const auto held = testing::rename_held_below_while_stopped(
          daemon_.pid(), tree / "big", went, link ? std::optional<fs::path>(work_ / "outside") : std::nullopt);
      made = held.has_value();
      const auto posted = completions(operations);
      ASSERT_EQ(posted.size(), operations) << daemon_.stdout_so_far();
      if (!made) continue;
      EXPECT_EQ(posted.back().body,
                R"({"state":"failed","summary":"Ondrel file operation failed: I/O error: the folder )" +
                    (fs::canonical(work_.path()) / name / "big").string() +
                    R"( moved away during the removal; the rest was removed"})");
      EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
      ASSERT_TRUE(fs::is_directory(went));
      EXPECT_GE(testing::files_below(went) + 1, *held) << "of " << *held << " files held";
      EXPECT_EQ(testing::tree_contents(work_ / "outside"), outside);
    }
    EXPECT_TRUE(made) << "the delete was past the folder every time before it could be moved";
  }
  daemon_.stop();
}

// A daemon killed while it writes 50 MiB leaves the old file whole and no temporary file, neither
// at once nor after a restart and a second write into the folder. The kill comes from inside the
// write: with a file size limit of 1 MiB the kernel ends the daemon (SIGXFSZ, no handler runs, as
// with -9) at its first write past it, so the test needs no luck to catch the write in progress.
TEST_F(FileBridgeDaemonTest, AKillDuringALargeWriteLeavesNoTemporaryFile) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  const rlimit file_size{1 << 20, 1 << 20}, no_core{0, 0};
  ASSERT_EQ(::prlimit(daemon_.pid(), RLIMIT_CORE, &no_core, nullptr), 0);
  ASSERT_EQ(::prlimit(daemon_.pid(), RLIMIT_FSIZE, &file_size, nullptr), 0);
  const fs::path target = work_.write("big.bin", "old bytes");
  auto big = full("w-1", "write_file", target.string());
  big.contents_base64 = foundation::base64_encode(std::string(50 << 20, 'n'));
  testing::script_file_operation(cloud_, big);
  // Ended by the limit, or (a fault) the write finished or failed and its completion went out.
  const auto deadline = std::chrono::steady_clock::now() + 200s;
  while (daemon_.running() && cloud_.request_count(testing::kFileOperationCompleteRoute) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto killed = daemon_.stop(SIGKILL);
  ASSERT_EQ(killed.signal, SIGXFSZ) << killed.describe() << "\n" << killed.out;
  EXPECT_EQ(work_.read("big.bin"), "old bytes");
  std::vector<std::string> names;
  const auto names_in_work = [&] {
    names.clear();
    for (const auto& entry : fs::directory_iterator(work_.path())) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  };
  EXPECT_EQ(names_in_work(), std::vector<std::string>{"big.bin"});

  testing::DaemonProcess again;
  ASSERT_NO_FATAL_FAILURE(start(again, true));
  auto small = full("w-2", "write_file", (work_ / "small.txt").string());
  small.contents_base64 = foundation::base64_encode("small");
  testing::script_file_operation(cloud_, small);
  ASSERT_EQ(completions(1).size(), 1u) << again.stdout_so_far();
  EXPECT_EQ(names_in_work(), (std::vector<std::string>{"big.bin", "small.txt"}));
  again.stop();
}

TEST_F(FileBridgeDaemonTest, ClaimsNothingUntilSetupIsComplete) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  // Passes run every 250 ms; give them several chances to claim.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(cloud_.request_count(testing::kFileOperationClaimRoute), 0u);
  dir_.write("bootstrap-state.json", bootstrap_state(true));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (cloud_.request_count(testing::kFileOperationClaimRoute) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(cloud_.request_count(testing::kFileOperationClaimRoute), 0u) << daemon_.stdout_so_far();
  daemon_.stop();
}

}  // namespace
}  // namespace velk::daemon::bridges
