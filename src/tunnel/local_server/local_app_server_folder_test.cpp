// Where the local app server finds what it answers: nothing outside the project folder, the folder
// found again and opened once for every request, and a forwarding client's connection served on
// the client's own worker.
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/forwarding/forwarding_client.h"
#include "tunnel/forwarding/local_url.h"
#include "tunnel/local_server/local_app_server_test_support.h"
#include "tunnel/local_server/static_site.h"

namespace velk::tunnel {
namespace {

namespace fs = std::filesystem;
using local_server_test_support::LocalAppServerTest;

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

}  // namespace
}  // namespace velk::tunnel
