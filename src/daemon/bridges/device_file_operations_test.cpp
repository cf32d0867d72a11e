// A download's text is built where its bytes are read: whatever size the file had when it was
// checked, the text is exactly the file's bytes as read, and the room holds nothing else.
#include "daemon/bridges/device_file_operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges {
namespace {

constexpr std::size_t kLimit = 52'428'800;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

struct SizeCase {
  std::size_t actual;    // bytes the file holds when read
  std::size_t expected;  // its size when it was checked
};

// A file that shrank or grew between the check and the read: every count of bytes in a group's
// last place (0, 1, 2 left over), counts whose digits differ from the checked size's, and a file
// far longer than its room.
TEST(DownloadResponse, IsTheBytesReadWhateverTheCheckedSize) {
  const testing::TempDir dir("velk-download-text");
  const SizeCase cases[] = {{0, 0},    {0, 7},        {1, 0},   {2, 2},     {3, 3},   {5, 3},
                            {3, 5},    {1000, 10},    {10, 1000}, {99, 100}, {100, 99}, {200'000, 1},
                            {4, 4},    {65'537, 65'536}};
  for (const auto& [actual, expected] : cases) {
    const std::string bytes = pattern(actual);
    const auto file = dir.write("f", bytes);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string out = R"({"result":)";
    const auto done = append_download_response(out, "say \"hi\".bin", fd, expected);
    ::close(fd);
    ASSERT_TRUE(done) << actual << " read, " << expected << " checked: " << done.error().to_string();
    EXPECT_EQ(out, R"({"result":{"fileName":"say \"hi\".bin","contentType":"application/octet-stream","byteCount":)" +
                       std::to_string(actual) + R"(,"contentsBase64":")" + foundation::base64_encode(bytes) + "\"}")
        << actual << " read, " << expected << " checked";
  }
}

// A file that grew past the limit after its size was checked fails, and leaves the text as it was.
TEST(DownloadResponse, AFileGrownPastTheLimitFailsAndLeavesTheText) {
  const testing::TempDir dir("velk-download-text");
  const auto file = dir.write("f", "");
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kLimit + 1)), 0);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string out = "before";
  const auto done = append_download_response(out, "f", fd, 10);
  ::close(fd);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "file exceeds the 52428800 byte transfer limit");
  EXPECT_EQ(out, "before");
}

}  // namespace
}  // namespace velk::daemon::bridges
