// Files the local app server cannot look up or read, in a server process of its own (an account
// that is not root, calls refused as older kernels and sandboxes refuse them): the placeholder
// page, never the index page, and the failure logged; where newer calls are refused, every file
// is still the file on disk.
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/daemon_process.h"
#include "tunnel/local_server/local_app_server_test_support.h"
#include "tunnel/local_server/static_site.h"

namespace velk::tunnel {
namespace {

namespace fs = std::filesystem;
using velk::testing::RawHttpReply;
using local_server_test_support::kHtml;
using local_server_test_support::LocalAppServerTest;

// local-app-server started in a fresh process with `args` (not a fork of this one: a forked copy
// of a process with threads can block for good on a lock that another thread held at the fork);
// its port, or 0 where it did not start listening.
std::uint16_t start_server_process(velk::testing::DaemonProcess& server, std::vector<std::string> args) {
  server.args(std::move(args)).start();
  std::string port;
  const bool listening = server.wait_until(
      [&](const std::string& out, const std::string&) {
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("listening on (\\d+)\n"))) return false;
        port = m[1];
        return true;
      },
      std::chrono::seconds(20));
  return listening ? static_cast<std::uint16_t>(std::stoi(port)) : 0;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The warning lines a local-app-server process logged for failed lookups or reads, in order.
std::vector<std::string> failure_warnings(const std::string& out) {
  std::vector<std::string> lines;
  for (auto at = out.find("local app server could not answer from the project folder"); at != std::string::npos;
       at = out.find("local app server could not answer from the project folder", at + 1)) {
    lines.push_back(out.substr(at, out.find('\n', at) - at));
  }
  return lines;
}

// `reply` is the built-in placeholder page, status 200, as GET has it (HEAD: the same head only).
void expect_placeholder(const RawHttpReply& reply, std::string_view method, const std::string& what) {
  EXPECT_EQ(reply.status, 200) << what;
  EXPECT_EQ(reply.header("content-type"), kHtml) << what;
  EXPECT_EQ(reply.header("content-length"), std::to_string(placeholder_page().size())) << what;
  EXPECT_EQ(reply.body, method == "HEAD" ? std::string() : std::string(placeholder_page())) << what;
}

// The project folder readable by the account of testing/unprivileged_child.h, as root made it.
void open_to_others(const fs::path& temp, const fs::path& project) {
  fs::permissions(temp, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(project, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::group_read);
  fs::permissions(project / "index.html", fs::perms::owner_all | fs::perms::others_read);
}

// Root reads anything; a file the server cannot read needs a server that is not root. Not being
// able to read it is no missing file: the placeholder page, never the project's index page, and
// the failure logged.
TEST_F(LocalAppServerTest, AnUnreadableFileIsThePlaceholderNeverTheIndexAndLogged) {
  write("index.html", "<p>top</p>");
  write("locked.js", "locked");
  fs::permissions(project() / "locked.js", fs::perms::none);
  open_to_others(temp.path(), project());
  velk::testing::DaemonProcess server{fs::path(VELK_TESTING_BIN_DIR) / "local-app-server"};
  const auto listening = start_server_process(server, {project().string(), "--unprivileged"});
  ASSERT_NE(listening, 0) << server.stderr_so_far();
  const auto reply = get(listening, "/locked.js");
  const auto head = get(listening, "/locked.js", "HEAD");
  const auto index = get(listening, "/missing.js");
  const auto stopped = server.stop();
  expect_placeholder(reply, "GET", "GET /locked.js");
  expect_placeholder(head, "HEAD", "HEAD /locked.js");
  EXPECT_EQ(index.body, "<p>top</p>");
  const auto warnings = failure_warnings(stopped.out);
  ASSERT_EQ(warnings.size(), 2u) << stopped.out;  // GET and HEAD
  EXPECT_NE(warnings[0].find("Permission denied"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("path=" + (project() / "locked.js").string()), std::string::npos) << warnings[0];
}

// An index page that cannot be read moves the search on to the next candidate, as a missing one
// does; where none is left, "/" gets the placeholder and the failure is logged.
TEST_F(LocalAppServerTest, AnUnreadableIndexPageMovesOnToTheNextCandidate) {
  struct Case {
    const char* name;
    bool dist;
    const char* expected;  // nullptr: the placeholder
  };
  for (const Case& c : {Case{"a dist page after it", true, "<p>dist</p>"}, Case{"no other candidate", false, nullptr}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project());
    write("index.html", "<p>top</p>");
    if (c.dist) write("dist/index.html", "<p>dist</p>");
    open_to_others(temp.path(), project());
    fs::permissions(project() / "index.html", fs::perms::none);
    velk::testing::DaemonProcess server{fs::path(VELK_TESTING_BIN_DIR) / "local-app-server"};
    const auto listening = start_server_process(server, {project().string(), "--unprivileged"});
    ASSERT_NE(listening, 0) << server.stderr_so_far();
    const auto top = get(listening, "/");
    const auto stopped = server.stop();
    if (c.expected) {
      EXPECT_EQ(top.status, 200);
      EXPECT_EQ(top.body, c.expected);
    } else {
      expect_placeholder(top, "GET", "GET /");
      const auto warnings = failure_warnings(stopped.out);
      ASSERT_EQ(warnings.size(), 1u) << stopped.out;
      EXPECT_NE(warnings[0].find("Permission denied"), std::string::npos) << warnings[0];
    }
  }
}

// Older kernels and sandbox profiles refuse statx, preadv2 and openat2 (ENOSYS, EPERM): every
// file is still the file on disk, and "/" and a missing path the index page. Each file is asked
// twice, so that a worker answers it from the caches once it has been read.
TEST_F(LocalAppServerTest, EveryFileIsTheFileOnDiskWhereNewerCallsAreRefused) {
  write("index.html", "<p>the index</p>");
  write("a.js", "console.log(1);");
  std::string binary(3000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 % 256);
  write("img/b.png", binary);
  std::string big(300 * 1024, '\0');  // several chunks
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  write("big.bin", big);
  write("sub/deep.txt", "deep");
  for (const char* refused : {"1:statx", "38:statx", "1:preadv2", "38:preadv2", "1:statx,preadv2,openat2",
                              "38:statx,preadv2,openat2"}) {
    SCOPED_TRACE(refused);
    velk::testing::DaemonProcess server{fs::path(VELK_TESTING_BIN_DIR) / "local-app-server"};
    const auto port = start_server_process(server, {project().string(), std::string("--refuse=") + refused});
    ASSERT_NE(port, 0) << server.stderr_so_far();
    for (int round = 0; round < 2; ++round) {
      for (const char* file : {"index.html", "a.js", "img/b.png", "big.bin", "sub/deep.txt"}) {
        const auto reply = get(port, std::string("/") + file);
        EXPECT_EQ(reply.status, 200) << file;
        EXPECT_TRUE(reply.body == file_text(project() / file)) << file << ": " << reply.body.size() << " bytes";
      }
      for (const char* target : {"/", "/missing.js", "/sub/"}) EXPECT_EQ(get(port, target).body, "<p>the index</p>") << target;
    }
    server.stop();
  }
}

// A lookup that fails for another reason than a name not being there (EIO, EACCES; statx's, or
// the open's, the project folder's own included), or a read of a file found that fails, tells
// nothing of whether the file is there: it is answered with the placeholder page, never the
// project's index page, and logged with its error and path, once per request. Refused by a
// filter every such call fails, the index page's own too; a folder the server may not search
// fails only the files below it.
TEST_F(LocalAppServerTest, AFailedLookupOrReadIsThePlaceholderNeverTheIndexAndLogged) {
  write("index.html", "<p>the index</p>");
  write("a.js", "console.log(1);");
  write("private/b.js", "console.log(2);");
  write("big.bin", std::string(300 * 1024, 'b'));  // more than one chunk
  fs::permissions(project() / "private", fs::perms::owner_all);
  open_to_others(temp.path(), project());
  struct Case {
    std::string option;  // of local-app-server
    std::vector<std::string> targets;
    std::string error;       // its text in the warnings
    fs::path first_failed;  // the path the first target's warning names
    bool head_too = true;    // false where a HEAD reads nothing: a file that opens has its head
  };
  const auto index = project() / "index.html";
  for (const auto& c : std::vector<Case>{
           {"--refuse=5:statx", {"/", "/a.js", "/missing.js"}, "Input/output error", index},
           {"--refuse=13:statx", {"/a.js", "/", "/missing.js"}, "Permission denied", project() / "a.js"},
           {"--refuse=5:openat2", {"/", "/a.js", "/missing.js"}, "Input/output error", project()},
           {"--refuse=13:openat2", {"/", "/a.js", "/missing.js"}, "Permission denied", project()},
           {"--refuse=5:preadv2,pread", {"/a.js", "/big.bin"}, "Input/output error", project() / "a.js", false},
           {"--unprivileged", {"/private/b.js", "/private/missing.js"}, "Permission denied", project() / "private/b.js"}}) {
    SCOPED_TRACE(c.option);
    velk::testing::DaemonProcess server{fs::path(VELK_TESTING_BIN_DIR) / "local-app-server"};
    const auto port = start_server_process(server, {project().string(), c.option});
    ASSERT_NE(port, 0) << server.stderr_so_far();
    for (const auto& target : c.targets) {
      for (const char* method : {"GET", "HEAD"}) {
        if (c.head_too || method == std::string_view("GET")) expect_placeholder(get(port, target, method), method, target);
      }
    }
    const auto stopped = server.stop();
    const auto warnings = failure_warnings(stopped.out);
    ASSERT_EQ(warnings.size(), (c.head_too ? 2 : 1) * c.targets.size()) << stopped.out;
    for (const auto& warning : warnings) EXPECT_NE(warning.find(c.error), std::string::npos) << warning;
    EXPECT_NE(warnings[0].find("path=" + c.first_failed.string()), std::string::npos) << warnings[0];
  }
}

}  // namespace
}  // namespace velk::tunnel
