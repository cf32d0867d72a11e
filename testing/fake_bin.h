#pragma once
// Fake programs for tests. A FakeBin owns a folder whose bin/ holds one small executable per
// fake; each call is recorded (one JSON line) and answered from rules the test sets, which it
// may change while the code under test runs:
//
//   FakeBin bin;
//   bin.program("ondrel").on({"config", "path"}).stdout("/x/config.yaml\n").exit(0);
//   bin.systemctl().set_unit("nginx.service", "active");
//   ... run code with PATH=bin.path_with_bin_first() or with bin.program_path("systemctl") ...
//   EXPECT_EQ(bin.call_lines("systemctl"), (std::vector<std::string>{"is-active nginx.service"}));
//
// Rules: the newest rule whose arguments match answers ("*" matches any one argument); rules
// from otherwise() only when no other rule does; with no rule, the program's built-in
// behaviour (stateful systemctl, sudo, ...) or a silent exit 0.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_bin/protocol.h"
#include "testing/temp_dir.h"

namespace velk::testing {

struct FakeCall {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_data;  // only when the program records standard input
  int pid = 0;
  // How long after its start the call was recorded, right before it answers (a rule's wait and
  // delay come after): how late a busy host kept it, apart from what its caller does with it.
  std::optional<std::chrono::milliseconds> recorded_after;

  // The arguments joined with single blanks ("is-active nginx.service").
  std::string line() const;
};

class FakeProgram;

// One rule of a fake program. Each setter rewrites the control file at once.
class FakeRule {
 public:
  FakeRule& stdout(std::string text);
  FakeRule& stderr(std::string text);
  FakeRule& exit(int code);
  // Answers after this long.
  FakeRule& delay(std::chrono::milliseconds wait);
  // Answers only once `path` exists: lets a test hold a call until it releases it.
  FakeRule& wait_for_file(std::filesystem::path path);
  // Runs `script` with /bin/sh -c after printing, the call's arguments as $1...; its status is the
  // exit code unless exit() is set.
  FakeRule& shell(std::string script);
  // Closes standard output right after printing it (before standard error and the shell), so
  // the caller sees its end while the program runs on with standard error open.
  FakeRule& close_stdout();
  // After printing, the program kills itself with this signal.
  FakeRule& kill_self(int signal);
  // Answers only the next `count` matching calls, then steps aside for older rules.
  FakeRule& times(int count);

 private:
  friend class FakeProgram;
  FakeRule(FakeProgram& program, int id) : program_(&program), id_(id) {}
  template <typename Edit>
  FakeRule& edit(Edit change);

  FakeProgram* program_;
  int id_;
};

class FakeProgram {
 public:
  FakeProgram(const fake_bin::Layout& layout, std::string name);

  const std::string& name() const { return name_; }
  std::filesystem::path path() const { return layout_.program(name_); }

  FakeRule on(std::vector<std::string> args);  // exactly these arguments
  FakeRule on_line(std::string_view line);     // the same, from a blank-separated line
  FakeRule on_prefix(std::vector<std::string> args);
  FakeRule otherwise();
  FakeProgram& clear_rules();
  // Reads standard input to its end on every call and keeps it in the call record.
  FakeProgram& record_stdin(bool on = true);

  std::vector<FakeCall> calls() const;
  std::vector<std::string> call_lines() const;

 private:
  friend class FakeRule;
  friend class FakeBin;
  friend class FakeSudo;
  friend class FakeSystemctl;
  friend class FakeOndrel;
  template <typename Edit>
  void edit(Edit change);
  FakeRule add_rule(fake_bin::Match match, std::vector<std::string> args);

  fake_bin::Layout layout_;
  std::string name_;
};

// The stateful systemctl. Units not declared are unknown to it (is-active says "inactive" with
// status 3, start fails with "Unit ... not found." status 5), unless their unit file lies in an
// added unit folder. Names without a suffix mean ".service".
class FakeSystemctl {
 public:
  explicit FakeSystemctl(FakeProgram& program) : program_(&program) {}

  FakeProgram& program() const { return *program_; }
  FakeSystemctl& set_unit(const std::string& unit, std::string active_state = "active",
                          std::string unit_file_state = "enabled");
  FakeSystemctl& set_active_state(const std::string& unit, std::string active_state);
  // Each unit "active" and "enabled".
  FakeSystemctl& set_active_units(const std::vector<std::string>& units);
  // start and restart leave the unit "failed" with status 1, like a unit whose process dies.
  FakeSystemctl& fail_to_start(const std::string& unit, bool fail = true);
  // Each successful start of the unit writes an empty file at `path` `after` later, as a service
  // that writes its state once it runs; systemctl itself returns at once.
  FakeSystemctl& write_file_on_start(const std::string& unit, const std::filesystem::path& path,
                                     std::chrono::milliseconds after);
  FakeSystemctl& set_property(const std::string& unit, const std::string& key, std::string value);
  FakeSystemctl& add_unit_dir(const std::filesystem::path& dir);

  std::optional<fake_bin::UnitState> unit(const std::string& unit) const;
  std::string active_state(const std::string& unit) const;  // "inactive" for unknown units
  int daemon_reloads() const;

 private:
  template <typename Edit>
  FakeSystemctl& edit(Edit change);
  FakeProgram* program_;
};

// sudo: records, then runs the rest of its arguments (after sudo's own options) from PATH, or
// refuses like a password prompt: "sudo: a password is required", status 1.
class FakeSudo {
 public:
  explicit FakeSudo(FakeProgram& program) : program_(&program) {}
  FakeProgram& program() const { return *program_; }
  FakeSudo& require_password(bool required = true);

 private:
  FakeProgram* program_;
};

// The agent CLI `ondrel` with a session store: "sessions list" (also with "--source cli
// --limit 20") prints a table of ids and titles, newest first; "-z PROMPT" adds a session with a
// new 22-character id; "sessions rename ID TITLE" records the title, or exits 1 for an unknown
// id. Rules answer first ("chat -q ..." and "config ..." have no built-in answer).
struct OndrelChatReply {
  std::string out;  // "Session: <id>" lines included as the CLI prints them
  int exit_code = 0;
  std::string err;
};

class FakeOndrel {
 public:
  explicit FakeOndrel(FakeProgram& program) : program_(&program) {}

  // The next "chat ..." calls answer with these replies, one per call, in order; older rules
  // answer the calls after them.
  FakeOndrel& queue_chat_replies(const std::vector<OndrelChatReply>& replies);

  FakeProgram& program() const { return *program_; }
  std::filesystem::path path() const { return program_->path(); }
  FakeOndrel& add_session(std::string id, std::string title = "");  // as the newest
  std::vector<fake_bin::OndrelSession> sessions() const;              // newest first

 private:
  FakeProgram* program_;
};

class FakeBin {
 public:
  FakeBin();  // in a folder of its own, removed at the end
  explicit FakeBin(const std::filesystem::path& root);  // in `root`, kept
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;
  ~FakeBin();

  const std::filesystem::path& root() const { return layout_.root; }
  std::filesystem::path path() const { return layout_.bin_dir(); }
  // The bin folder, then the test process's PATH (or /usr/bin:/bin).
  std::string path_with_bin_first() const;
  std::filesystem::path program_path(const std::string& name) const { return layout_.program(name); }

  // A scripted fake (rules only); created on first use.
  FakeProgram& program(const std::string& name);
  FakeSystemctl systemctl();
  FakeSudo sudo();
  FakeProgram& systemd_run();  // records only
  FakeOndrel ondrel();

  std::vector<FakeCall> calls(const std::string& name) const;
  std::vector<std::string> call_lines(const std::string& name) const;
  std::vector<FakeCall> all_calls() const;  // every program, in call order
  // Polls until `name` has at least `count` calls; false on timeout.
  bool wait_for_calls(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const;

  // The multi-call program behind every fake.
  static std::filesystem::path fake_bin_program();

 private:
  FakeProgram& install(const std::string& name, fake_bin::Kind kind);

  std::unique_ptr<TempDir> owned_;
  fake_bin::Layout layout_;
  std::map<std::string, std::unique_ptr<FakeProgram>> programs_;
};

}  // namespace velk::testing
