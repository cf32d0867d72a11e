#include "tunnel/local_server/local_app_server.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/daemon_process.h"
#include "testing/half_sent_clients.h"
#include "testing/log_capture.h"
#include "testing/raw_http_client.h"
#include "testing/raw_socket.h"
#include "testing/temp_dir.h"
#include "tunnel/forwarding/forwarding_client.h"
#include "tunnel/forwarding/local_url.h"
#include "tunnel/local_server/static_site.h"
#include "tunnel/runtime/runtime.h"

namespace velk::tunnel {
namespace {

namespace fs = std::filesystem;
using velk::testing::loopback_port_refuses;
using velk::testing::raw_http_exchange;
using velk::testing::RawHttpReply;
using velk::testing::TempDir;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJs = "application/javascript; charset=utf-8";
constexpr std::string_view kOctets = "application/octet-stream";
const std::string kNotUtf8 = "<p>\xff\xfe</p>";

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

class LocalAppServerTest : public ::testing::Test {
 protected:
  // The project folder sits one level down, so that files "beside" it are still in the temp dir.
  fs::path project() const { return temp / "project"; }
  void write(const fs::path& relative, std::string_view content) const { temp.write(fs::path("project") / relative, content); }

  LocalAppServerHandle start() {
    fs::create_directories(project());
    auto server = start_local_app_server(runtime, project(), 0);
    EXPECT_TRUE(server.has_value()) << server.error().to_string();
    return std::move(*server);
  }

  // A server with short limits, so that the tests of the limits wait fractions of a second.
  LocalAppServerHandle start_limited(std::size_t connections = 4,
                                     std::chrono::milliseconds head = std::chrono::milliseconds(300)) {
    fs::create_directories(project());
    LocalAppServerLimits limits;
    limits.request_head = head;
    limits.idle = std::chrono::milliseconds(500);
    limits.connections = connections;
    auto server = start_local_app_server(runtime, served_folder_at(project()), 0, limits);
    EXPECT_TRUE(server.has_value()) << server.error().to_string();
    return std::move(*server);
  }

  RawHttpReply get(std::uint16_t port, std::string_view target, std::string_view method = "GET") const {
    auto reply = raw_http_exchange(port, method, target);
    EXPECT_TRUE(reply.has_value()) << target;
    return reply ? std::move(*reply) : RawHttpReply{};
  }

  TempDir temp;
  velk::testing::LogCapture logs;
  TunnelRuntime runtime{2, "velk-tunnel-test"};
};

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

// --- Containment, on the raw socket. ---

TEST_F(LocalAppServerTest, NothingOutsideTheFolderIsServed) {
  temp.write("beside.txt", "BESIDE-SECRET");
  temp.write("outside.html", "<p>OUTSIDE</p>");
  temp.write("elsewhere/app.js", "ELSEWHERE");
  write("app.js", "inside-js");
  write("sub/deep.txt", "deep");
  fs::create_symlink("/etc/passwd", project() / "passwd.txt");
  fs::create_symlink("../beside.txt", project() / "beside.txt");
  fs::create_symlink("app.js", project() / "alias.js");
  fs::create_symlink(project() / "sub" / "deep.txt", project() / "absolute-alias.txt");
  fs::create_symlink("sub", project() / "sublink");
  auto server = start();
  const auto port = server.port();
  for (const char* target : {"/../../etc/passwd", "/../beside.txt", "/a/../../beside.txt", "/sub/../../beside.txt",
                             "/passwd.txt", "/beside.txt", "/../elsewhere/app.js"}) {
    const auto reply = get(port, target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, placeholder_page()) << target;
  }
  EXPECT_EQ(get(port, "/alias.js").body, "inside-js");
  EXPECT_EQ(get(port, "/absolute-alias.txt").body, "deep");
  EXPECT_EQ(get(port, "/sublink/deep.txt").body, "deep");

  // An index page or a "dist" that leads out counts as missing.
  fs::create_symlink("../outside.html", project() / "index.html");
  fs::create_symlink("../elsewhere", project() / "dist");
  EXPECT_EQ(get(port, "/").body, placeholder_page());
  EXPECT_EQ(get(port, "/app.js").body, "inside-js");
  EXPECT_EQ(resolve_index_html(project()), std::nullopt);
  EXPECT_EQ(resolve_serve_root(project()), project());
}

// The folder is opened afresh for every request: renamed over by a new tree, removed, or made
// again, the next request is answered from what is there then.
TEST_F(LocalAppServerTest, TheFolderIsFoundAgainForEveryRequest) {
  write("index.html", "<p>first</p>");
  auto server = start();
  EXPECT_EQ(get(server.port(), "/").body, "<p>first</p>");
  temp.write("next/index.html", "<p>next</p>");
  fs::rename(project(), temp / "old");
  fs::rename(temp / "next", project());
  EXPECT_EQ(get(server.port(), "/").body, "<p>next</p>");
  EXPECT_EQ(get(server.port(), "/index.html").body, "<p>next</p>");
  fs::remove_all(project());
  EXPECT_EQ(get(server.port(), "/").body, placeholder_page());
  EXPECT_EQ(get(server.port(), "/app.js").body, placeholder_page());
  write("index.html", "<p>again</p>");
  EXPECT_EQ(get(server.port(), "/").body, "<p>again</p>");
}

// A forwarding client's one connection is served on the client's own worker (a relayed request
// then crosses no thread); a plain client is served as before.
TEST_F(LocalAppServerTest, AForwardingClientsOnlyConnectionIsServedOnItsOwnWorker) {
  write("app.js", "let hi;");
  // The connection's worker makes the first, cache-only lookup of each request; where the caches
  // miss, the request rightly goes on on a blocking thread, so only the first lookup tells where
  // the connection is served.
  std::mutex mu;
  std::vector<std::thread::id> serving;
  ServedFolder folder = served_folder_at(project());
  folder.open = [&mu, &serving, open = folder.open](daemon::foundation::LookupMode mode) {
    if (mode == daemon::foundation::LookupMode::CachedOnly) {
      std::lock_guard lock(mu);
      serving.push_back(std::this_thread::get_id());
    }
    return open(mode);
  };
  auto server = start_local_app_server(runtime, std::move(folder), 0);
  ASSERT_TRUE(server.has_value()) << server.error().to_string();
  // A file, which is served on the connection's worker (an index page is made elsewhere).
  const auto url = build_local_url(server->port(), "/app.js", "");
  ASSERT_TRUE(url.has_value());

  // Each of the runtime's workers hosts the client in turn, so an accepting worker that merely
  // happens to be the client's cannot pass the test. The workers are taken by their contexts, as
  // the accepts (a retried connection's too) take turns of the workers as well.
  std::set<std::thread::id> client_threads;
  std::set<const boost::asio::io_context*> hosts;
  for (std::size_t turn = 0; hosts.size() < runtime.worker_count(); ++turn) {
    auto* host = &runtime.next_context();
    while (hosts.contains(host)) host = &runtime.next_context();
    hosts.insert(host);
    auto client = build_http_client(*host);
    for (int request = 0; request < 2; ++request) {
      std::promise<std::pair<std::thread::id, int>> answered;
      client->fetch(LocalRequest{"GET", *url, {}, std::nullopt, {}}, {}, [&answered](LocalResponse response) {
        answered.set_value({std::this_thread::get_id(), response.status});
      });
      const auto [client_thread, status] = answered.get_future().get();
      EXPECT_EQ(status, 200);
      client_threads.insert(client_thread);
      std::lock_guard lock(mu);
      ASSERT_EQ(serving.size(), 2 * turn + request + 1);
      EXPECT_EQ(serving.back(), client_thread) << "turn " << turn << " request " << request;
    }
  }
  EXPECT_EQ(client_threads.size(), runtime.worker_count());
  EXPECT_EQ(get(server->port(), "/app.js").body, "let hi;");
}

// Whether a request is answered on the connection's worker or on a blocking thread (an index
// page, a listing, a missing file), its folder is looked up once: a lookup the caches could not
// answer on the worker ("would wait") is made once more where waiting is allowed, and only then.
TEST_F(LocalAppServerTest, TheFolderIsOpenedOncePerRequest) {
  write("index.html", "<p>hi</p>");
  write("app.js", "let hi;");
  write("assets/logo.txt", "logo");
  for (const bool caches_miss : {false, true}) {
    std::atomic<int> opened{0};
    std::atomic<int> would_wait{0};
    ServedFolder folder = served_folder_at(project());
    folder.open = [&, open = folder.open](daemon::foundation::LookupMode mode) {
      daemon::foundation::FolderOpening opening;
      if (caches_miss && mode == daemon::foundation::LookupMode::CachedOnly) {
        opening.would_wait = true;
      } else {
        opening = open(mode);
      }
      ++(opening.would_wait ? would_wait : opened);
      return opening;
    };
    auto server = start_local_app_server(runtime, std::move(folder), 0);
    ASSERT_TRUE(server.has_value()) << server.error().to_string();
    for (const char* target : {"/", "/app.js", "/assets/", "/missing", "/about/page"}) {
      const int opened_before = opened.load();
      const int would_wait_before = would_wait.load();
      (void)get(server->port(), target);
      EXPECT_EQ(opened.load() - opened_before, 1) << target << " caches miss: " << caches_miss;
      EXPECT_LE(would_wait.load() - would_wait_before, 1) << target << " caches miss: " << caches_miss;
    }
  }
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

// --- Time limits and the connection cap, with the limits scaled down. ---

// True once the server has ended the connection (everything it sent read away first).
bool closed_by_server(int fd, std::chrono::milliseconds within = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST_F(LocalAppServerTest, AHalfSentRequestHeadIsDroppedAtItsTimeLimit) {
  write("index.html", "<p>top</p>");
  auto server = start_limited();
  const int fd = velk::testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(velk::testing::send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
  EXPECT_EQ(get(server.port(), "/").body, "<p>top</p>");
}

// The head limit covers the body too, from the request's first byte, also for a request that
// came behind another and was read with it.
TEST_F(LocalAppServerTest, ARequestWhoseBodyStopsIsDroppedAtTheHeadLimit) {
  write("index.html", "<p>top</p>");
  fs::create_directories(project());
  // An idle limit far past the wait below, so that only the head limit can end the connection.
  LocalAppServerLimits limits;
  limits.request_head = std::chrono::milliseconds(300);
  limits.idle = std::chrono::minutes(5);
  auto server = start_local_app_server(runtime, served_folder_at(project()), 0, limits);
  ASSERT_TRUE(server.has_value());
  for (const bool behind_another : {false, true}) {
    const int fd = velk::testing::connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    const std::string stopped = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc";
    ASSERT_TRUE(velk::testing::send_all(fd, (behind_another ? "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" : "") + stopped));
    EXPECT_TRUE(closed_by_server(fd)) << behind_another;
    ::close(fd);
  }
  EXPECT_EQ(get(server->port(), "/").body, "<p>top</p>");
}

TEST_F(LocalAppServerTest, AnIdleKeepAliveConnectionIsClosedAtItsTimeLimit) {
  write("index.html", "<p>top</p>");
  auto server = start_limited();
  const int fd = velk::testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  // Requests that keep coming are served on the one connection.
  for (int i = 0; i < 3; ++i) {
    std::string reply;
    ASSERT_TRUE(velk::testing::send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(velk::testing::recv_until(fd, reply, "<p>top</p>")) << i;
  }
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
}

TEST_F(LocalAppServerTest, AClientThatStopsReadingIsDroppedAtTheIdleLimit) {
  fs::create_directories(project());
  {
    const int fd = ::open((project() / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{64} * 1024 * 1024), 0);
    ::close(fd);
  }
  auto server = start_limited();
  const int fd = velk::testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(velk::testing::send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // What the socket buffers held arrives, then the end: far less than the 64 MiB promised.
  const timeval patience{20, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  std::size_t received = 0;
  for (;;) {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_LT(received, std::size_t{64} * 1024 * 1024);
}

TEST_F(LocalAppServerTest, PastTheCapNewConnectionsAreClosedAtOnce) {
  write("index.html", "<p>top</p>");
  auto server = start_limited(4, std::chrono::milliseconds(1500));
  velk::testing::HalfSentClients held(server.port(), 4);
  ASSERT_EQ(held.opened(), 4u);
  // Connections are accepted in order, so the fifth finds the four in: it is closed unanswered.
  const int fifth = velk::testing::connect_loopback(server.port());
  ASSERT_GE(fifth, 0);
  ASSERT_TRUE(velk::testing::send_all(fifth, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string reply;
  EXPECT_FALSE(velk::testing::recv_until(fifth, reply, "\r\n"));
  EXPECT_EQ(reply, "");
  ::close(fifth);
  // Once the held ones time out, requests are answered again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (held.still_open() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(held.still_open(), 0u);
  EXPECT_EQ(get(server.port(), "/").body, "<p>top</p>");
}

// A forwarding client of this process is admitted past the cap that other clients filled, on every
// connection it opens, while another plain client is still closed at once.
TEST_F(LocalAppServerTest, AForwardingClientsConnectionsAreAdmittedPastTheCap) {
  write("index.html", "<p>top</p>");
  auto server = start_limited(4, std::chrono::milliseconds(5000));
  velk::testing::HalfSentClients held(server.port(), 4);
  ASSERT_EQ(held.opened(), 4u);
  const auto url = build_local_url(server.port(), "/", "");
  ASSERT_TRUE(url.has_value());
  auto client = build_http_client(runtime.next_context());
  // Eight at once, so that the client opens connections beside its first.
  std::vector<std::future<int>> statuses;
  for (int i = 0; i < 8; ++i) {
    auto answered = std::make_shared<std::promise<int>>();
    statuses.push_back(answered->get_future());
    client->fetch(LocalRequest{"GET", *url, {}, std::nullopt, {}}, {},
                  [answered](LocalResponse response) { answered->set_value(response.status); });
  }
  for (auto& status : statuses) EXPECT_EQ(status.get(), 200);
  const int plain = velk::testing::connect_loopback(server.port());
  ASSERT_GE(plain, 0);
  ASSERT_TRUE(velk::testing::send_all(plain, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string reply;
  EXPECT_FALSE(velk::testing::recv_until(plain, reply, "\r\n"));
  ::close(plain);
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
