// The file bridge in process against the fake cloud: the sizes it holds to, a file of 50 MiB
// each way, a claim over the answer cap, the read buffer of an empty poll and a listing's length.
#include "daemon/bridges/file_bridge.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/bridges/file_bridge_test_support.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/http_client.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges {
namespace {

using namespace test_support;

constexpr std::size_t kSizeLimit = 52'428'800;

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

}  // namespace
}  // namespace velk::daemon::bridges
