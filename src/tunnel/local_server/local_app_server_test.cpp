// What the local app server answers from a project folder: the file or page each request gets,
// its content types, the methods and heads it refuses, and its start and stop.
#include "tunnel/local_server/local_app_server.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/raw_http_client.h"
#include "testing/raw_socket.h"
#include "tunnel/local_server/local_app_server_test_support.h"
#include "tunnel/local_server/static_site.h"

namespace velk::tunnel {
namespace {

using velk::testing::loopback_port_refuses;
using local_server_test_support::kHtml;
using local_server_test_support::LocalAppServerTest;

constexpr std::string_view kJs = "application/javascript; charset=utf-8";
constexpr std::string_view kOctets = "application/octet-stream";
const std::string kNotUtf8 = "<p>\xff\xfe</p>";

// --- The answers, as a table over fixture trees. ---

struct ServeCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::string method;
  std::string target;
  int status;
  std::string_view type;  // empty: no Content-Type
  std::string body;       // "<placeholder>" for the built-in page
};

class ServeTable : public LocalAppServerTest, public ::testing::WithParamInterface<ServeCase> {};

TEST_P(ServeTable, AnswersFromTheProjectFolder) {
  const auto& c = GetParam();
  for (const auto& [path, content] : c.files) write(path, content);
  auto server = start();
  const auto reply = get(server.port(), c.target, c.method);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.header("content-type").value_or(""), c.type);
  const std::string body = c.body == "<placeholder>" ? std::string(placeholder_page()) : c.body;
  if (c.method == "HEAD") {
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("content-length"), std::to_string(body.size()));
  } else {
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(reply.header("content-length"), std::to_string(body.size()));
  }
}

const std::vector<std::pair<std::string, std::string>> kTopAndDist = {
    {"index.html", "<p>top</p>"}, {"app.js", "top-js"}, {"dist/app.js", "dist-js"}, {"dist/index.html", "<p>dist</p>"}};
const std::vector<std::pair<std::string, std::string>> kDistOnly = {
    {"dist/app.js", "dist-js"}, {"frontend/dist/shop/browser/index.html", "<p>browser</p>"}};
const std::vector<std::pair<std::string, std::string>> kBrowser = {
    {"frontend/dist/shop/browser/index.html", "<p>browser</p>"}, {"frontend/dist/shop/browser/main.js", "main"}};
const std::vector<std::pair<std::string, std::string>> kBadIndex = {
    {"index.html", kNotUtf8}, {"dist/index.html", "<p>dist</p>"}, {"notes.txt", "top notes"}};
const std::vector<std::pair<std::string, std::string>> kMixed = {
    {"index.html", "<p>top</p>"}, {"app.js", "js!"},     {"APP.JS", "JS!"},         {".env", "SECRET=1"},
    {"notes.md", "# notes"},      {"assets/logo.svg", "<svg/>"}, {"my%20app.js", "pct"}, {"file.", "dot"}};

INSTANTIATE_TEST_SUITE_P(
    Trees, ServeTable,
    ::testing::Values(
        ServeCase{.name = "TopIndexWithDist", .files = kTopAndDist, .method = "GET", .target = "/", .status = 200,
                  .type = kHtml, .body = "<p>top</p>"},
        ServeCase{.name = "TopIndexServesFromTop", .files = kTopAndDist, .method = "GET", .target = "/app.js",
                  .status = 200, .type = kJs, .body = "top-js"},
        ServeCase{.name = "TopIndexDistUnderItsPath", .files = kTopAndDist, .method = "GET", .target = "/dist/app.js",
                  .status = 200, .type = kJs, .body = "dist-js"},
        ServeCase{.name = "DistOnlyServesFromDist", .files = kDistOnly, .method = "GET", .target = "/app.js",
                  .status = 200, .type = kJs, .body = "dist-js"},
        ServeCase{.name = "DistOnlyIndexFromBrowser", .files = kDistOnly, .method = "GET", .target = "/", .status = 200,
                  .type = kHtml, .body = "<p>browser</p>"},
        ServeCase{.name = "BrowserFolderIsRoot", .files = kBrowser, .method = "GET", .target = "/main.js",
                  .status = 200, .type = kJs, .body = "main"},
        ServeCase{.name = "BrowserIndex", .files = kBrowser, .method = "GET", .target = "/", .status = 200,
                  .type = kHtml, .body = "<p>browser</p>"},
        ServeCase{.name = "BrowserMissingGetsIndex", .files = kBrowser, .method = "GET", .target = "/nope",
                  .status = 200, .type = kHtml, .body = "<p>browser</p>"},
        ServeCase{.name = "EmptyRootPlaceholder", .method = "GET", .target = "/", .status = 200, .type = kHtml,
                  .body = "<placeholder>"},
        ServeCase{.name = "EmptyMissingPlaceholder", .method = "GET", .target = "/a/b/c.js", .status = 200,
                  .type = kHtml, .body = "<placeholder>"},
        ServeCase{.name = "NonUtf8IndexSkipped", .files = kBadIndex, .method = "GET", .target = "/", .status = 200,
                  .type = kHtml, .body = "<p>dist</p>"},
        ServeCase{.name = "NonUtf8IndexStillMakesRoot", .files = kBadIndex, .method = "GET", .target = "/notes.txt",
                  .status = 200, .type = "text/plain; charset=utf-8", .body = "top notes"},
        ServeCase{.name = "NonUtf8IndexServedAsFile", .files = kBadIndex, .method = "GET", .target = "/index.html",
                  .status = 200, .type = kHtml, .body = kNotUtf8},
        ServeCase{.name = "FolderGetsIndex", .files = kMixed, .method = "GET", .target = "/assets/", .status = 200,
                  .type = kHtml, .body = "<p>top</p>"},
        ServeCase{.name = "DoubleSlash", .files = kMixed, .method = "GET", .target = "//app.js", .status = 200,
                  .type = kJs, .body = "js!"},
        ServeCase{.name = "UpperCaseExtension", .files = kMixed, .method = "GET", .target = "/APP.JS", .status = 200,
                  .type = kJs, .body = "JS!"},
        ServeCase{.name = "DotFile", .files = kMixed, .method = "GET", .target = "/.env", .status = 200,
                  .type = kOctets, .body = "SECRET=1"},
        ServeCase{.name = "Markdown", .files = kMixed, .method = "GET", .target = "/notes.md", .status = 200,
                  .type = kOctets, .body = "# notes"},
        ServeCase{.name = "Svg", .files = kMixed, .method = "GET", .target = "/assets/logo.svg", .status = 200,
                  .type = "image/svg+xml", .body = "<svg/>"},
        ServeCase{.name = "EmptyExtension", .files = kMixed, .method = "GET", .target = "/file.", .status = 200,
                  .type = kOctets, .body = "dot"},
        ServeCase{.name = "PercentNotDecoded", .files = kMixed, .method = "GET", .target = "/my%20app.js",
                  .status = 200, .type = kJs, .body = "pct"},
        ServeCase{.name = "IndexAsFile", .files = kMixed, .method = "GET", .target = "/index.html", .status = 200,
                  .type = kHtml, .body = "<p>top</p>"},
        ServeCase{.name = "QueryIgnored", .files = kMixed, .method = "GET", .target = "/app.js?v=3", .status = 200,
                  .type = kJs, .body = "js!"},
        ServeCase{.name = "RootQueryIgnored", .files = kMixed, .method = "GET", .target = "/?x=1", .status = 200,
                  .type = kHtml, .body = "<p>top</p>"},
        ServeCase{.name = "HeadFile", .files = kMixed, .method = "HEAD", .target = "/app.js", .status = 200,
                  .type = kJs, .body = "js!"},
        ServeCase{.name = "HeadRoot", .files = kMixed, .method = "HEAD", .target = "/", .status = 200, .type = kHtml,
                  .body = "<p>top</p>"},
        ServeCase{.name = "PostRoot", .files = kMixed, .method = "POST", .target = "/", .status = 405, .type = ""},
        ServeCase{.name = "PutFile", .files = kMixed, .method = "PUT", .target = "/app.js", .status = 405, .type = ""},
        ServeCase{.name = "DeleteFile", .files = kMixed, .method = "DELETE", .target = "/app.js", .status = 405,
                  .type = ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalAppServerTest, OtherMethodsNameGetAndHead) {
  auto server = start();
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    const auto reply = get(server.port(), "/anything", method);
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(reply.header("allow"), "GET, HEAD") << method;
  }
}

// A client that sends a whole large body before it reads, as most do, still gets the 405: the
// server drains the body it refused rather than resetting the answer away. One that asks first
// ("Expect: 100-continue") gets it without sending the body.
TEST_F(LocalAppServerTest, ALargeRefusedBodyStillGetsItsAnswer) {
  auto server = start();
  for (const std::size_t mib : {1, 8, 40}) {
    for (const bool expect_continue : {false, true}) {
      const std::size_t size = mib * 1024 * 1024;
      const int fd = velk::testing::connect_loopback(server.port());
      ASSERT_GE(fd, 0);
      std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) + "\r\n";
      if (expect_continue) head += "Expect: 100-continue\r\n";
      EXPECT_TRUE(velk::testing::send_all(fd, head + "\r\n"));
      if (!expect_continue) {
        EXPECT_TRUE(velk::testing::send_all(fd, std::string(size, 'p'))) << mib << " MiB";
      }
      std::string reply;
      EXPECT_TRUE(velk::testing::recv_until(fd, reply, "\r\n\r\n")) << mib << " MiB";
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << mib << " MiB: " << reply;
      EXPECT_NE(reply.find("allow: GET, HEAD\r\n"), std::string::npos) << reply;
      ::close(fd);
    }
  }
}

// A request line and its fields may each take 16 KiB, large cookies beside a long URL and all; a
// longer line gets a 414 and larger fields a 431 that say so (no body for a HEAD), never a
// connection closed without an answer.
TEST_F(LocalAppServerTest, LargeHeadsAreServedUpTo16KiBAndAnsweredPastIt) {
  write("index.html", "<p>hi</p>");
  auto server = start();
  const std::string fields_but_cookie = "Host: 127.0.0.1\r\nConnection: close\r\n";
  // Fills the fields (the blank line after them included) to exactly `bytes`.
  const auto cookie_for_fields = [&](std::size_t bytes) {
    return bytes - fields_but_cookie.size() - std::string_view("Cookie: \r\n\r\n").size();
  };
  // A target "/?q=..." that fills the request line ("GET ... HTTP/1.1\r\n") to exactly `bytes`.
  const auto target_for_line = [](std::size_t bytes) {
    return "/?q=" + std::string(bytes - std::string_view("GET /?q= HTTP/1.1\r\n").size(), 'q');
  };
  const std::string large_fields = "request header fields larger than 16 KiB\n";
  const std::string long_line = "request line larger than 16 KiB\n";
  const struct {
    const char* name;
    const char* method;
    std::string target;
    std::size_t cookie;
    int status;
    std::string body;
  } cases[] = {
      {"9 KiB cookie", "GET", "/", 9 * 1024, 200, "<p>hi</p>"},
      {"fields of exactly 16 KiB", "GET", "/", cookie_for_fields(16 * 1024), 200, "<p>hi</p>"},
      {"line of exactly 16 KiB beside fields of 16 KiB", "GET", target_for_line(16 * 1024),
       cookie_for_fields(16 * 1024), 200, "<p>hi</p>"},
      {"12 KiB line beside a 12 KiB cookie", "GET", target_for_line(12 * 1024), 12 * 1024, 200, "<p>hi</p>"},
      {"fields one byte past 16 KiB", "GET", "/", cookie_for_fields(16 * 1024 + 1), 431, large_fields},
      {"line one byte past 16 KiB", "GET", target_for_line(16 * 1024 + 1), 1, 414, long_line},
      {"HEAD with a 17 KiB cookie", "HEAD", "/", 17 * 1024, 431, ""},
      {"HEAD with a 17 KiB line", "HEAD", target_for_line(17 * 1024), 1, 414, ""},
      {"64 KiB cookie", "GET", "/", 64 * 1024, 431, large_fields},
      {"64 KiB line", "GET", target_for_line(64 * 1024), 1, 414, long_line},
      // Still sending when it is answered: the rest is drained, not reset away with the answer.
      {"4 MiB cookie", "GET", "/", 4 * 1024 * 1024, 431, large_fields},
  };
  for (const auto& c : cases) {
    const auto reply = velk::testing::raw_http_exchange(server.port(), c.method, c.target,
                                                        "Cookie: " + std::string(c.cookie, 'c') + "\r\n");
    ASSERT_TRUE(reply.has_value()) << c.name << ": closed without an answer";
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    if (c.status != 200) {
      const std::string text = c.status == 414 ? long_line : large_fields;
      EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(reply->header("content-length"), std::to_string(text.size())) << c.name;
      EXPECT_EQ(reply->header("connection"), "close") << c.name;
    }
  }
}

TEST_F(LocalAppServerTest, PlaceholderPageIsTheFixedText) {
  const auto page = placeholder_page();
  EXPECT_EQ(page.size(), 667u);
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 21);
  EXPECT_NE(page.find("    <!-- velk-placeholder -->\n"), std::string_view::npos);
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">\n  <head>\n"));
}

TEST_F(LocalAppServerTest, ContentTypesFollowTheTableInAnyCase) {
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"html", kHtml}, {"HTM", kHtml}, {"css", "text/css; charset=utf-8"}, {"Js", kJs}, {"mjs", kJs},
      {"json", "application/json; charset=utf-8"}, {"map", "application/json; charset=utf-8"},
      {"webmanifest", "application/manifest+json; charset=utf-8"}, {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"JPEG", "image/jpeg"},
      {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
      {"wasm", "application/wasm"}, {"md", kOctets}, {"", kOctets}, {"gz", kOctets}};
  for (const auto& [ext, type] : table) EXPECT_EQ(mime_type_for_extension(ext), type) << ext;
}

TEST_F(LocalAppServerTest, IndexAndServeRootAreWorkedOutPerRequest) {
  auto server = start();
  EXPECT_EQ(get(server.port(), "/").body, placeholder_page());
  write("dist/app.js", "dist-js");
  EXPECT_EQ(get(server.port(), "/app.js").body, "dist-js");
  EXPECT_EQ(resolve_serve_root(project()), project() / "dist");
  write("index.html", "<p>now</p>");
  EXPECT_EQ(get(server.port(), "/").body, "<p>now</p>");
  EXPECT_EQ(resolve_index_html(project()), "<p>now</p>");
  EXPECT_EQ(resolve_serve_root(project()), project());
}

// --- Start and stop. ---

TEST_F(LocalAppServerTest, ListensOnLoopbackAtAChosenPortAndLogsIt) {
  auto server = start();
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.local_addr(), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(logs.count("velk_tunnel::local_server: started local app server project_dir=" + project().string() +
                       " local_addr=127.0.0.1:" + std::to_string(server.port())),
            1u);
}

TEST_F(LocalAppServerTest, ShutdownReturnsAfterThePortIsClosed) {
  auto server = start();
  const auto port = server.port();
  ASSERT_FALSE(loopback_port_refuses(port));
  server.shutdown();
  EXPECT_TRUE(loopback_port_refuses(port));
  EXPECT_EQ(logs.count("local app server received shutdown signal"), 1u);
}

TEST_F(LocalAppServerTest, DroppingTheHandleStopsTheServer) {
  std::uint16_t port = 0;
  {
    auto server = start();
    port = server.port();
  }
  for (int i = 0; i < 2000 && !logs.contains("local app server received shutdown signal"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(logs.count("local app server received shutdown signal"), 1u);
  EXPECT_TRUE(loopback_port_refuses(port));
}

TEST_F(LocalAppServerTest, ABusyPortIsAConfigurationErrorNamingTheAddress) {
  auto first = start();
  auto second = start_local_app_server(runtime, project(), first.port());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), TunnelError::Kind::Config);
  EXPECT_EQ(second.error().detail(), "failed to bind local app server to 127.0.0.1:" + std::to_string(first.port()) +
                                         ": Address already in use (os error 98)");
}

}  // namespace
}  // namespace velk::tunnel
