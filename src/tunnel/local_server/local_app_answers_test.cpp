// Where a local app server request is answered: on the worker from the kernel's caches, or on a
// blocking thread, and what the one hands the other. Seen through the runtime's count of works
// handed to its blocking threads, the kernel's own notes of which files were opened (inotify),
// and the project trees' count of their calls.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/raw_http_client.h"
#include "testing/scoped_mount.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/local_server/mount_verdicts_test_support.h"
#include "tunnel/local_server/static_site.h"
#include "tunnel/runtime/runtime.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {
namespace {

namespace fs = std::filesystem;
using daemon::foundation::FileDescriptor;
using daemon::foundation::LookupMode;

// A valid page too large for a worker to check itself.
std::string large_page() {
  std::string page = "<p>";
  page.append(kWorkerPageCheck + 512 * 1024, 'a');
  return page + "</p>";
}

class LocalAppAnswersTest : public ::testing::Test {
 protected:
  // The folders a project is put in: the temporary folder, on whatever file system it lies, and a
  // memory file system mounted in it where one can be here (tmpfs: the kernel keeps no note of a
  // name that is not there, and on Linux 6 refuses its reads that do not wait).
  std::vector<fs::path> places() const {
    std::vector<fs::path> out = {temp.path()};
    if (memory.mounted()) out.push_back(temp / "memory");
    return out;
  }
  fs::path project() const { return place / "project"; }
  void write(const fs::path& relative, std::string_view content) const {
    velk::testing::write_file(project() / relative, std::string(content));
  }

  // A server of the project, whose folder's mount is known to open files without waiting (as the
  // first request that reaches a blocking thread learns it).
  LocalAppServerHandle start() {
    fs::create_directories(project());
    const FileDescriptor folder(::open(project().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(learned(MountVerdicts::shared(), folder.get()), true) << "the project's file system";
    auto server = start_local_app_server(runtime, project(), 0);
    EXPECT_TRUE(server.has_value()) << server.error().to_string();
    return std::move(*server);
  }

  std::string body_of(std::uint16_t port, std::string_view target, std::string_view method = "GET") const {
    auto reply = velk::testing::raw_http_exchange(port, method, target);
    EXPECT_TRUE(reply.has_value()) << target;
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << target;
    return reply->body;
  }

  std::size_t handed() const { return runtime.blocking_load().handed; }

  velk::testing::TempDir temp;
  velk::testing::ScopedMount memory = velk::testing::ScopedMount::tmpfs(temp / "memory", 8);
  fs::path place;
  TunnelRuntime runtime{2, "velk-tunnel-test"};
};

// With the folder's mount known (the first request learns it) and the pages in the caches, "/",
// a query on it, a path that takes the index page and HEAD are all answered on the worker: no
// work goes to a blocking thread.
TEST_F(LocalAppAnswersTest, AWarmIndexPageIsAnsweredWithoutAHandOff) {
  for (const auto& where : places()) {
    SCOPED_TRACE(where);
    place = where;
    write("index.html", "<p>top</p>");
    write("app.js", "js!");
    auto server = start();
    struct Case {
      const char* method;
      const char* target;
      const char* body;
    };
    const Case cases[] = {{"GET", "/", "<p>top</p>"},
                          {"GET", "/?page=2", "<p>top</p>"},
                          {"GET", "/shop/cart", "<p>top</p>"},
                          {"HEAD", "/", ""},
                          {"GET", "/app.js", "js!"}};
    // Once each, so that the kernel holds every name, a missing one too.
    for (const Case& c : cases) body_of(server.port(), c.target, c.method);
    const std::size_t before = handed();
    for (const Case& c : cases) {
      EXPECT_EQ(body_of(server.port(), c.target, c.method), c.body) << c.method << " " << c.target;
    }
    EXPECT_EQ(handed(), before);
  }
}

// The kernel's record of every open of a few files, by inotify.
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  bool watch(const fs::path& file) {
    // Closes and reads watched too: the kernel merges an event into the same one just before it.
    const int wd = ::inotify_add_watch(fd_.get(), file.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE);
    if (wd < 0) return false;
    names_[wd] = file;
    return true;
  }
  // The opens of each watched file since the last call.
  std::map<fs::path, std::size_t> opens() {
    std::map<fs::path, std::size_t> counted;
    for (const auto& [wd, name] : names_) counted[name] = 0;
    alignas(inotify_event) std::array<char, 64 * 1024> events;
    for (;;) {
      const ssize_t n = ::read(fd_.get(), events.data(), events.size());
      if (n <= 0) return counted;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
        if ((event->mask & IN_OPEN) != 0) ++counted[names_[event->wd]];
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  FileDescriptor fd_;
  std::map<int, fs::path> names_;
};

// A worker that meets an index candidate it may not check (here one too large) hands the request
// over at once: the candidates behind it are not opened on the worker, and the blocking thread
// that finds the first one the page needs none of them either.
TEST_F(LocalAppAnswersTest, AWorkerStopsTheIndexSearchAtTheFirstCandidateThatWouldWait) {
  const std::string page = large_page();
  for (const auto& where : places()) {
    SCOPED_TRACE(where);
    place = where;
    write("index.html", page);
    write("dist/index.html", "<p>dist</p>");
    auto server = start();
    ASSERT_EQ(body_of(server.port(), "/"), page);
    OpenWatch watch;
    ASSERT_TRUE(watch.watch(project() / "index.html"));
    ASSERT_TRUE(watch.watch(project() / "dist/index.html"));
    constexpr std::size_t kRequests = 3;
    const std::size_t before = handed();
    for (std::size_t i = 0; i < kRequests; ++i) EXPECT_EQ(body_of(server.port(), "/"), page);
    const auto opens = watch.opens();
    // The set-up: each request reached the first candidate on its worker and again on a blocking
    // thread, and the rest of the page went from the worker.
    ASSERT_EQ(handed() - before, kRequests);
    ASSERT_GT(opens.at(project() / "index.html"), kRequests);
    EXPECT_EQ(opens.at(project() / "dist/index.html"), 0u);
  }
}

// What the worker found out before a step would have waited (here the serve root, with "dist"
// beside a top index page, and the folder's mount) the blocking thread's tree takes over: it
// answers with fewer calls than a tree that finds it all again, and with the same answer.
TEST(TreeFindingsTest, TheBlockingThreadTakesOverWhatTheWorkerFound) {
  velk::testing::TempDir temp;
  const std::string page = large_page();
  temp.write("project/index.html", page);
  temp.write("project/dist/app.js", "dist-js");
  const FileDescriptor folder(::open((temp / "project").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  // The folder's mount learned, as a first request does, so that the worker's tree opens files.
  ASSERT_EQ(learned(MountVerdicts::shared(), folder.get()), true) << "the project's file system";
  ASSERT_EQ(answer_request(ProjectTree::over(folder.get()), "/").file.size, page.size());

  TreeFindings found;
  const auto quick = quick_answer(ProjectTree::over(folder.get(), LookupMode::CachedOnly), "/missing.js", &found);
  // The set-up: the worker found the serve root, then the page was too large for it.
  ASSERT_FALSE(quick.has_value());
  ASSERT_TRUE(found.serve_root.has_value());
  EXPECT_EQ(*found.serve_root, fs::path());
  EXPECT_TRUE(found.opens_without_waiting);

  const auto calls_of = [&](const TreeFindings& given) {
    const TreeCalls start = tree_calls_on_this_thread();
    const auto answer = answer_request(ProjectTree::over(folder.get()), "/missing.js", given);
    EXPECT_EQ(answer.kind, RequestAnswer::Kind::File);
    EXPECT_EQ(answer.file.size, page.size());
    const TreeCalls end = tree_calls_on_this_thread();
    return (end.opens - start.opens) + (end.statx - start.statx);
  };
  const auto taken_over = calls_of(found);
  const auto found_again = calls_of({});
  EXPECT_LT(taken_over, found_again);
}

// A connection keeps the chunk its first file made: a tunnel's kept connection then answers index
// pages, small files and files of several chunks, one after another, with no chunk made anew. One
// made and freed per answer had the allocator give the worker's heap back and fault it in again
// under every answer.
class AnswerChunksTest : public TunnelTest {
 protected:
  velk::testing::TempDir temp;
};

TEST_F(AnswerChunksTest, AKeptConnectionAnswersWithTheChunkItMadeFirst) {
  temp.write("project/index.html", "<p>index</p>");
  temp.write("project/small.bin", std::string(1024, 's'));
  temp.write("project/large.bin", std::string(200 * 1024, 'l'));
  const FileDescriptor folder(::open((temp / "project").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(learned(MountVerdicts::shared(), folder.get()), true) << "the project's file system";
  auto server = start_local_app_server(runtime, temp / "project", 0);
  ASSERT_TRUE(server.has_value()) << server.error().to_string();
  auto handle = start(config(server->port()));
  ASSERT_TRUE(wait_for_frames(0, 1));
  const std::array<std::string, 3> paths = {"/", "/small.bin", "/large.bin"};
  // One request at a time, so that all go over the tunnel's one kept connection.
  std::size_t sent = 0;
  const auto ask = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++sent) {
      ASSERT_TRUE(broker.send_text(0, request_frame("r" + std::to_string(sent), "GET", paths[sent % paths.size()])));
      ASSERT_TRUE(broker.wait_for([&](const auto& s) {
        return std::ranges::count_if(s[0].frames, [](const auto& f) {
                 return f.payload.starts_with(R"({"type":"http.response")");
               }) > static_cast<std::ptrdiff_t>(sent);
      }));
    }
  };
  ask(paths.size());
  const std::uint64_t made = local_answer_chunks_made();
  ask(10 * paths.size());
  EXPECT_EQ(local_answer_chunks_made(), made);
  for (const auto& answer : responses(0, sent)) EXPECT_EQ(answer["statusCode"], 200) << answer["requestId"];
}

}  // namespace
}  // namespace velk::tunnel
