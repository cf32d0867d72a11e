#include "daemon/foundation/atomic_write_json.h"

#include <cmath>
#include <map>
#include <regex>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/foundation/child_process.h"
#include "daemon/foundation/thread_name.h"
#include "testing/temp_dir.h"

namespace sample {

enum class Stage { Idle, RetryRequired };

struct Inner {
  std::string name;
  std::optional<std::uint32_t> port;
};

struct State {
  std::uint32_t version = 1;
  std::optional<std::string> device_id;
  std::optional<std::string> claim_code;  // none: left out
  std::optional<std::string> last_error;  // none: written as null
  std::string note;
  Stage stage = Stage::Idle;
  bool registered = false;
  std::int64_t offset = 0;
  double ratio = 0;
  double broken = 0;
  std::vector<std::uint64_t> times;
  std::vector<std::string> empty_list;
  std::map<std::string, std::string> empty_map;
  std::vector<Inner> inner;
};

struct Unwritable {};

}  // namespace sample

template <>
struct velk::common::json::Enum<sample::Stage> {
  static constexpr std::array values{std::pair{sample::Stage::Idle, std::string_view{"idle"}},
                                     std::pair{sample::Stage::RetryRequired, std::string_view{"retry-required"}}};
};

template <>
struct velk::common::json::Record<sample::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("name", &sample::Inner::name), optional("port", &sample::Inner::port)};
  }
};

template <>
struct velk::common::json::Record<sample::State> {
  static constexpr std::string_view name = "State";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using sample::State;
    return std::tuple{required("version", &State::version),       optional("device_id", &State::device_id),
                      optional("claim_code", &State::claim_code), nullable("last_error", &State::last_error),
                      required("note", &State::note),             required("stage", &State::stage),
                      required("registered", &State::registered), required("offset", &State::offset),
                      required("ratio", &State::ratio),           required("broken", &State::broken),
                      required("times", &State::times),           required("empty_list", &State::empty_list),
                      required("empty_map", &State::empty_map),   required("inner", &State::inner)};
  }
};

template <>
struct velk::common::json::Codec<sample::Unwritable> {
  static Expected<sample::Unwritable> read(const Value&) { return sample::Unwritable{}; }
  static Ordered write(const sample::Unwritable&) { throw std::runtime_error("value has no JSON form"); }
};

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;
using velk::testing::read_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWriteJson, WritesPrettyJsonInDeclaredOrderIntoNewFolders) {
  TempDir dir;
  sample::State state;
  state.version = 3;
  state.device_id = "dev-1";
  state.note = "caf\xC3\xA9 \"q\" back\\slash /\ttab\nnl\x01\x1F\x7F";
  state.stage = sample::Stage::RetryRequired;
  state.registered = true;
  state.offset = -42;
  state.ratio = 0.1;
  state.broken = std::nan("");
  state.times = {0, 18446744073709551615ULL};
  state.inner = {{"a", 8080}, {"b", std::nullopt}};
  const fs::path target = dir / "runtime/nested/state.json";

  ASSERT_TRUE(atomic_write_json(target, state));

  const std::string expected =
      "{\n"
      "  \"version\": 3,\n"
      "  \"device_id\": \"dev-1\",\n"
      "  \"last_error\": null,\n"
      "  \"note\": \"caf\xC3\xA9 \\\"q\\\" back\\\\slash /\\ttab\\nnl\\u0001\\u001f\x7F\",\n"
      "  \"stage\": \"retry-required\",\n"
      "  \"registered\": true,\n"
      "  \"offset\": -42,\n"
      "  \"ratio\": 0.1,\n"
      "  \"broken\": null,\n"
      "  \"times\": [\n"
      "    0,\n"
      "    18446744073709551615\n"
      "  ],\n"
      "  \"empty_list\": [],\n"
      "  \"empty_map\": {},\n"
      "  \"inner\": [\n"
      "    {\n"
      "      \"name\": \"a\",\n"
      "      \"port\": 8080\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"b\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(read_file(target), expected);
  EXPECT_EQ(velk::testing::file_mode(target), 0640u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWriteJson, GenericValuesKeepKeysInByteOrder) {
  TempDir dir;
  const common::json::Value value = {{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}};
  ASSERT_TRUE(atomic_write_json(dir / "v.json", value));
  EXPECT_EQ(read_file(dir / "v.json"), "{\n  \"a\": {\n    \"y\": null,\n    \"z\": true\n  },\n  \"b\": 1\n}");
}

TEST(AtomicWriteJson, ReplacesAnExistingTarget) {
  TempDir dir;
  const fs::path target = dir.write("s.json", "old contents that are longer than the new ones");
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(atomic_write_json(target, common::json::Ordered::array()));
  EXPECT_EQ(read_file(target), "[]");
  EXPECT_EQ(velk::testing::file_mode(target), 0640u);
}

TEST(AtomicWriteJson, FailedRenameLeavesTheTemporaryFileBesideTheTarget) {
  TempDir dir;
  const fs::path target = dir.mkdir("state.json");  // a folder: the rename cannot replace it
  dir.write("state.json/keep", "x");
  const std::uint64_t counter = WRITE_COUNTER.load();

  const auto written = atomic_write_json(target, common::json::Ordered{{"a", 1}});

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), DaemonError::Kind::Io);
  EXPECT_EQ(written.error().to_string(), "I/O error: Is a directory (os error 21) (path: " + target.string() + ")");
  const std::string temp_name =
      "." + std::to_string(::getpid()) + ".3343801." + std::to_string(counter) + ".json.tmp";
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{temp_name, "state.json"}));
  EXPECT_EQ(read_file(dir / temp_name), "{\n  \"a\": 1\n}");
  EXPECT_EQ(velk::testing::file_mode(dir / temp_name), 0640u);
}

TEST(AtomicWriteJson, UnserialisableValueWritesNothing) {
  TempDir dir;
  const auto written = atomic_write_json(dir / "sub/x.json", sample::Unwritable{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), DaemonError::Kind::Json);
  EXPECT_EQ(written.error().to_string(), "JSON error: value has no JSON form");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWriteJson, ParentThatIsAFileFailsWithIo) {
  TempDir dir;
  dir.write("file", "x");
  const auto written = atomic_write_json(dir / "file/x.json", common::json::Value::object());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), DaemonError::Kind::Io);
}

TEST(AtomicWriteJson, ConcurrentWritersOnOneNamedThreadEachGetTheirOwnCounter) {
  TempDir dir;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      set_current_thread_name("velk-writer");
      for (int j = 0; j < 20; ++j) {
        EXPECT_TRUE(atomic_write_json(dir / ("f" + std::to_string(i) + ".json"), common::json::Value(j)));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read_file(dir / ("f" + std::to_string(i) + ".json")), "19");
  EXPECT_EQ(names_in(dir.path()).size(), 8u);  // no temporary file left behind
}

// A fresh process, so the counter really starts at zero.
TEST(AtomicWriteJson, CounterStartsAtZeroInAFreshProcess) {
  TempDir dir;
  // Both targets are folders, so each write fails and leaves its temporary file behind to be inspected.
  dir.write("a.json/keep", "x");
  dir.write("b.json/keep", "x");
  ChildRequest request;
  request.program = (fs::path(VELK_TESTING_BIN_DIR) / "state-json-writer").string();
  request.args = {(dir / "a.json").string(), (dir / "b.json").string()};
  const auto run = run_child(request);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->status.success()) << run->stdout_bytes << run->stderr_bytes;
  EXPECT_TRUE(std::regex_match(run->stdout_bytes, std::regex("failed: .*\nfailed: .*\n"))) << run->stdout_bytes;

  std::vector<std::string> temp_names;
  for (const auto& name : names_in(dir.path())) {
    if (name.ends_with(".tmp")) temp_names.push_back(name);
  }
  ASSERT_EQ(temp_names.size(), 2u);
  const std::regex form(R"(\.(\d+)\.3343801\.([01])\.json\.tmp)");
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(temp_names[0], first, form)) << temp_names[0];
  ASSERT_TRUE(std::regex_match(temp_names[1], second, form)) << temp_names[1];
  EXPECT_EQ(first[1], second[1]);
  EXPECT_NE(first[1].str(), std::to_string(::getpid()));
  EXPECT_EQ(first[2], "0");
  EXPECT_EQ(second[2], "1");
  EXPECT_EQ(read_file(dir / temp_names[0]), "1");
  EXPECT_EQ(read_file(dir / temp_names[1]), "2");
}

TEST(SetPrivatePermissions, SetsMode0640OrReportsTheError) {
  TempDir dir;
  const fs::path file = dir.write("f", "x");
  ::chmod(file.c_str(), 0777);
  ASSERT_TRUE(set_private_permissions(file));
  EXPECT_EQ(velk::testing::file_mode(file), 0640u);
  const auto missing = set_private_permissions(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velk::daemon::foundation
