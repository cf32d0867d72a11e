// What the local app server sends arrives exact: large and sparse files, files read from the disk,
// index pages of any size, and requests that come together or in pieces, each answered in order.
#include <openssl/evp.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/raw_socket.h"
#include "tunnel/local_server/local_app_server_test_support.h"

namespace velk::tunnel {
namespace {

namespace fs = std::filesystem;
using local_server_test_support::LocalAppServerTest;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

TEST_F(LocalAppServerTest, ALargeSparseFileIsStreamedWholeAndExact) {
  fs::create_directories(project());
  const auto path = project() / "big.bin";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const off_t at : {off_t{0}, off_t{100'000'007}, off_t{256} * 1024 * 1024 - 5}) {
      ASSERT_EQ(::pwrite(fd, "marks", 5, at), 5);
    }
    ::close(fd);
  }
  std::string expected(256u * 1024 * 1024, '\0');
  expected.replace(0, 5, "marks");
  expected.replace(100'000'007, 5, "marks");
  expected.replace(expected.size() - 5, 5, "marks");
  auto server = start();
  const auto reply = get(server.port(), "/big.bin");
  EXPECT_EQ(reply.header("content-length"), std::to_string(expected.size()));
  EXPECT_EQ(reply.body.size(), expected.size());
  EXPECT_EQ(sha256_hex(reply.body), sha256_hex(expected));
}

// A small file read from the disk goes out from the blocking thread that read it: it arrives
// whole, and the connection serves the next request.
TEST_F(LocalAppServerTest, ASmallFileReadFromTheDiskArrivesWholeOnAKeptConnection) {
  std::string body(60 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  write("page.js", body);
  const auto path = project() / "page.js";
  auto server = start();
  const int fd = velk::testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 2; ++round) {
    // Out of the page cache, so the read is a blocking thread's.
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::fdatasync(file), 0);
    ASSERT_EQ(::posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(file);
    ASSERT_TRUE(velk::testing::send_all(fd, "GET /page.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string reply;
    ASSERT_TRUE(velk::testing::recv_until(fd, reply, "\r\n\r\n"));
    const auto head_end = reply.find("\r\n\r\n") + 4;
    EXPECT_NE(reply.find("content-length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    ASSERT_TRUE(velk::testing::recv_at_least(fd, reply, head_end + body.size()));
    EXPECT_EQ(reply.size(), head_end + body.size());
    EXPECT_TRUE(reply.compare(head_end, std::string::npos, body) == 0) << "round " << round;
  }
  ::close(fd);
}

// An index page's start is read once, while it is checked, and sent from there: pages of one
// chunk and of several, with characters cut by the chunk's end, arrive exact, and a fault past the
// first chunk still passes the page over. The largest, and pages out of the page cache, are
// checked on a blocking thread.
TEST_F(LocalAppServerTest, IndexPagesOfAnySizeArriveExactAndAreCheckedWhole) {
  struct PageCase {
    std::size_t size;
    bool fault_past_first_chunk;
    bool cold = false;
  };
  const PageCase cases[] = {{1000, false},         {64 * 1024, false},       {96 * 1024, false},
                            {96 * 1024, true},     {1536 * 1024, false},     {1536 * 1024, true},
                            {1000, false, true},   {96 * 1024, false, true}, {96 * 1024, true, true}};
  write("dist/index.html", "<p>dist</p>");
  for (const auto& c : cases) {
    // Two-byte and three-byte characters all through, so that chunk ends fall inside them.
    std::string page = "<p>";
    for (std::size_t i = 0; page.size() + 8 < c.size; ++i) page += i % 3 == 0 ? "\xC3\xA4" : (i % 3 == 1 ? "\xE2\x82\xAC" : "ab");
    page.resize(c.size - 4);
    while ((static_cast<unsigned char>(page.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(page.back()) >= 0xC0) {
      page.pop_back();
    }
    page += "</p>";
    if (c.fault_past_first_chunk) page[70 * 1024] = '\xFF';
    write("index.html", page);
    if (c.cold) {
      const int file = ::open((project() / "index.html").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(file, 0);
      ASSERT_EQ(::fdatasync(file), 0);
      ASSERT_EQ(::posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED), 0);
      ::close(file);
    }
    auto server = start();
    const auto reply = get(server.port(), "/");
    const std::string expected = c.fault_past_first_chunk ? "<p>dist</p>" : page;
    EXPECT_EQ(reply.header("content-length"), std::to_string(expected.size())) << c.size;
    EXPECT_EQ(sha256_hex(reply.body), sha256_hex(expected)) << c.size << " " << c.fault_past_first_chunk << " " << c.cold;
  }
}

// Requests that come together in one write, a head that comes in pieces and a GET that carries
// a body: each is answered once, in order, and a body is never taken for the next request.
TEST_F(LocalAppServerTest, RequestsArrivingTogetherOrInPiecesAreEachAnsweredInOrder) {
  write("a.js", "first");
  write("b.js", "second");
  write("c.js", "third");
  auto server = start();
  const int fd = velk::testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(velk::testing::send_all(fd,
                                      "GET /a.js HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 14\r\n\r\n"
                                      "GET /c.js HTTP"
                                      "GET /b.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                      "GET /c.js HT"));
  std::string replies;
  ASSERT_TRUE(velk::testing::recv_until(fd, replies, "second"));
  ASSERT_TRUE(velk::testing::send_all(fd, "TP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(velk::testing::recv_until(fd, replies, "third"));
  ::close(fd);
  const auto first = replies.find("first");
  const auto second = replies.find("second");
  EXPECT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
  std::size_t answers = 0;
  for (auto at = replies.find("HTTP/1.1 200"); at != std::string::npos; at = replies.find("HTTP/1.1 200", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 3u) << replies;
}

}  // namespace
}  // namespace velk::tunnel
