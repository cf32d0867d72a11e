#pragma once
// Files shared by the FakeBin test API and the `fake-bin` program. One fake folder holds:
//   bin/<name>               wrapper script that execs fake-bin for <name>
//   control/<name>.json      behaviour of <name> (kind, switches, rules), replaced atomically
//   state/systemctl.json     unit states of the stateful systemctl
//   state/ondrel-sessions.json   sessions of the fake agent CLI, oldest first
//   calls/<name>.jsonl       one JSON line per call of <name>
//   calls.jsonl              every call of every program, in order
//   lock                     flock(2) guard for read-modify-write of the files above

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk::testing::fake_bin {

namespace fs = std::filesystem;

struct Layout {
  fs::path root;

  fs::path bin_dir() const { return root / "bin"; }
  fs::path program(std::string_view name) const { return bin_dir() / std::string(name); }
  fs::path control(std::string_view name) const { return root / "control" / (std::string(name) + ".json"); }
  fs::path calls(std::string_view name) const { return root / "calls" / (std::string(name) + ".jsonl"); }
  fs::path all_calls() const { return root / "calls.jsonl"; }
  fs::path systemctl_state() const { return root / "state" / "systemctl.json"; }
  fs::path ondrel_sessions() const { return root / "state" / "ondrel-sessions.json"; }
  fs::path lock_file() const { return root / "lock"; }
};

// Built-in behaviour used when no rule matches.
enum class Kind { Scripted, Systemctl, Sudo, SystemdRun, Ondrel };
std::string_view kind_name(Kind kind);
Kind kind_from_name(std::string_view name);

// Argument matching: Exact compares the whole argument list ("*" matches any one argument),
// Prefix the leading arguments, Any everything (checked after every Exact and Prefix rule).
enum class Match { Exact, Prefix, Any };

struct Rule {
  int id = 0;
  Match match = Match::Any;
  std::vector<std::string> args;
  std::optional<std::string> out;
  std::optional<std::string> err;
  std::optional<int> exit_code;
  int delay_ms = 0;
  int kill_signal = 0;
  bool close_stdout = false;             // close standard output after printing it, before stderr
  std::optional<std::string> shell;      // run by /bin/sh -c with the call's arguments as $1..
  std::optional<std::string> wait_file;  // answer only once this file exists
  int remaining = -1;                    // answers left; -1 = unlimited
};

struct Control {
  Kind kind = Kind::Scripted;
  bool record_stdin = false;
  bool password_required = false;  // sudo: fail like a password prompt
  int next_rule_id = 1;
  std::vector<Rule> rules;  // newest last; matching goes newest first
};

bool rule_matches(const Rule& rule, const std::vector<std::string>& args);
// Newest Exact/Prefix rule with answers left, else newest Any rule, else none.
std::optional<std::size_t> find_rule(const Control& control, const std::vector<std::string>& args);

nlohmann::json to_json(const Control& control);
Control control_from_json(const nlohmann::json& j);

// Control and state files: missing file gives the default; writes go through a temporary file
// and a rename, so a fake running at the same time never sees half a file.
Control read_control(const Layout& layout, std::string_view name);
void write_control(const Layout& layout, std::string_view name, const Control& control);
nlohmann::json read_json_file(const fs::path& path, nlohmann::json fallback);
void write_json_file(const fs::path& path, const nlohmann::json& value);
void append_line(const fs::path& path, const std::string& line);

// Arbitrary bytes in JSON: valid UTF-8 as a string, anything else as {"hex": "..."}.
nlohmann::json bytes_to_json(std::string_view bytes);
std::string bytes_from_json(const nlohmann::json& j);
// Dump that never throws on invalid UTF-8 (replaces it).
std::string dump_line(const nlohmann::json& j);

// Exclusive flock on the fake folder's lock file for the lifetime of the object.
class FolderLock {
 public:
  explicit FolderLock(const Layout& layout);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Systemd unit names: a name without a unit-type suffix means "<name>.service".
std::string normalize_unit_name(std::string_view name);

struct UnitState {
  std::string active_state = "inactive";  // active, inactive, failed, activating, reloading, ...
  std::string sub_state = "dead";
  std::string unit_file_state = "disabled";  // enabled, disabled, static, masked, ...
  std::string result = "success";
  bool fails_to_start = false;
  // A successful start also writes this file (empty), after the delay, from a detached process.
  std::string start_writes_file;
  int start_write_delay_ms = 0;
  int starts = 0;  // successful start/restart commands
  int main_pid = 0;
  std::map<std::string, std::string> properties;  // extra `show` properties
};

nlohmann::json to_json(const UnitState& unit);
UnitState unit_from_json(const nlohmann::json& j);
// Unit states keyed by normalized name; `daemon_reloads` counts daemon-reload calls. A unit not in
// `units` whose file lies in one of `unit_dirs` is known (inactive, disabled), as systemd loads it.
struct SystemctlState {
  std::map<std::string, UnitState> units;
  std::vector<std::string> unit_dirs;
  int daemon_reloads = 0;
};
SystemctlState read_systemctl_state(const Layout& layout);
void write_systemctl_state(const Layout& layout, const SystemctlState& state);

// The fake agent CLI's session store.
struct OndrelSession {
  std::string id;
  std::string title;
  bool operator==(const OndrelSession&) const = default;
};
std::vector<OndrelSession> read_ondrel_sessions(const Layout& layout);  // oldest first
void write_ondrel_sessions(const Layout& layout, const std::vector<OndrelSession>& sessions);

}  // namespace velk::testing::fake_bin
