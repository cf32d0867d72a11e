#include "testing/fake_bin.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velk::testing {

namespace fs = std::filesystem;
namespace fb = fake_bin;
using nlohmann::json;

namespace {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<FakeCall> read_calls(const fs::path& file) {
  std::vector<FakeCall> calls;
  std::ifstream in(file, std::ios::binary);
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty()) continue;
    json j = json::parse(text);
    FakeCall c;
    c.program = j.value("program", "");
    for (const auto& a : j.value("args", json::array())) c.args.push_back(fb::bytes_from_json(a));
    c.cwd = j.value("cwd", "");
    c.env = j.value("env", std::map<std::string, std::string>{});
    if (j.contains("stdin")) c.stdin_data = fb::bytes_from_json(j["stdin"]);
    c.pid = j.value("pid", 0);
    if (const long long after = j.value("recorded_after_ms", -1LL); after >= 0) {
      c.recorded_after = std::chrono::milliseconds(after);
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

std::vector<std::string> lines_of(const std::vector<FakeCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.line());
  return out;
}

std::vector<std::string> split_blanks(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

}  // namespace

std::string FakeCall::line() const {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// ---- FakeRule ----

template <typename Edit>
FakeRule& FakeRule::edit(Edit change) {
  int id = id_;
  program_->edit([&](fb::Control& c) {
    for (auto& r : c.rules) {
      if (r.id == id) change(r);
    }
  });
  return *this;
}

FakeRule& FakeRule::stdout(std::string text) {
  return edit([&](fb::Rule& r) { r.out = std::move(text); });
}
FakeRule& FakeRule::stderr(std::string text) {
  return edit([&](fb::Rule& r) { r.err = std::move(text); });
}
FakeRule& FakeRule::exit(int code) {
  return edit([&](fb::Rule& r) { r.exit_code = code; });
}
FakeRule& FakeRule::delay(std::chrono::milliseconds wait) {
  return edit([&](fb::Rule& r) { r.delay_ms = static_cast<int>(wait.count()); });
}
FakeRule& FakeRule::wait_for_file(fs::path path) {
  return edit([&](fb::Rule& r) { r.wait_file = path.string(); });
}
FakeRule& FakeRule::shell(std::string script) {
  return edit([&](fb::Rule& r) { r.shell = std::move(script); });
}
FakeRule& FakeRule::close_stdout() {
  return edit([](fb::Rule& r) { r.close_stdout = true; });
}
FakeRule& FakeRule::kill_self(int signal) {
  return edit([&](fb::Rule& r) { r.kill_signal = signal; });
}
FakeRule& FakeRule::times(int count) {
  return edit([&](fb::Rule& r) { r.remaining = count; });
}

// ---- FakeProgram ----

FakeProgram::FakeProgram(const fb::Layout& layout, std::string name) : layout_(layout), name_(std::move(name)) {}

template <typename Edit>
void FakeProgram::edit(Edit change) {
  fb::FolderLock lock(layout_);
  fb::Control c = fb::read_control(layout_, name_);
  change(c);
  fb::write_control(layout_, name_, c);
}

FakeRule FakeProgram::add_rule(fb::Match match, std::vector<std::string> args) {
  int id = 0;
  edit([&](fb::Control& c) {
    fb::Rule r;
    r.id = id = c.next_rule_id++;
    r.match = match;
    r.args = std::move(args);
    c.rules.push_back(std::move(r));
  });
  return FakeRule(*this, id);
}

FakeRule FakeProgram::on(std::vector<std::string> args) { return add_rule(fb::Match::Exact, std::move(args)); }
FakeRule FakeProgram::on_line(std::string_view line) { return on(split_blanks(line)); }
FakeRule FakeProgram::on_prefix(std::vector<std::string> args) { return add_rule(fb::Match::Prefix, std::move(args)); }
FakeRule FakeProgram::otherwise() { return add_rule(fb::Match::Any, {}); }

FakeProgram& FakeProgram::clear_rules() {
  edit([](fb::Control& c) { c.rules.clear(); });
  return *this;
}

FakeProgram& FakeProgram::record_stdin(bool on) {
  edit([&](fb::Control& c) { c.record_stdin = on; });
  return *this;
}

std::vector<FakeCall> FakeProgram::calls() const {
  fb::FolderLock lock(layout_);
  return read_calls(layout_.calls(name_));
}

std::vector<std::string> FakeProgram::call_lines() const { return lines_of(calls()); }

// ---- FakeSystemctl ----

template <typename Edit>
FakeSystemctl& FakeSystemctl::edit(Edit change) {
  const fb::Layout& layout = program_->layout_;
  fb::FolderLock lock(layout);
  fb::SystemctlState s = fb::read_systemctl_state(layout);
  change(s);
  fb::write_systemctl_state(layout, s);
  return *this;
}

FakeSystemctl& FakeSystemctl::set_active_units(const std::vector<std::string>& units) {
  for (const auto& unit : units) set_unit(unit);
  return *this;
}

FakeSystemctl& FakeSystemctl::set_unit(const std::string& unit, std::string active_state, std::string unit_file_state) {
  return edit([&](fb::SystemctlState& s) {
    fb::UnitState& u = s.units[fb::normalize_unit_name(unit)];
    u.unit_file_state = std::move(unit_file_state);
    u.active_state = std::move(active_state);
    u.sub_state = u.active_state == "active" ? "running" : u.active_state == "failed" ? "failed" : "dead";
    if (u.active_state == "active" && u.main_pid == 0) u.main_pid = 4000;
  });
}

FakeSystemctl& FakeSystemctl::set_active_state(const std::string& unit, std::string active_state) {
  auto current = this->unit(unit);
  return set_unit(unit, std::move(active_state), current ? current->unit_file_state : "enabled");
}

FakeSystemctl& FakeSystemctl::fail_to_start(const std::string& unit, bool fail) {
  return edit([&](fb::SystemctlState& s) { s.units[fb::normalize_unit_name(unit)].fails_to_start = fail; });
}

FakeSystemctl& FakeSystemctl::write_file_on_start(const std::string& unit, const fs::path& path,
                                                  std::chrono::milliseconds after) {
  return edit([&](fb::SystemctlState& s) {
    auto& u = s.units[fb::normalize_unit_name(unit)];
    u.start_writes_file = path.string();
    u.start_write_delay_ms = static_cast<int>(after.count());
  });
}

FakeSystemctl& FakeSystemctl::set_property(const std::string& unit, const std::string& key, std::string value) {
  return edit([&](fb::SystemctlState& s) { s.units[fb::normalize_unit_name(unit)].properties[key] = std::move(value); });
}

FakeSystemctl& FakeSystemctl::add_unit_dir(const fs::path& dir) {
  return edit([&](fb::SystemctlState& s) { s.unit_dirs.push_back(dir.string()); });
}

std::optional<fb::UnitState> FakeSystemctl::unit(const std::string& unit) const {
  fb::FolderLock lock(program_->layout_);
  fb::SystemctlState s = fb::read_systemctl_state(program_->layout_);
  auto it = s.units.find(fb::normalize_unit_name(unit));
  if (it == s.units.end()) return std::nullopt;
  return it->second;
}

std::string FakeSystemctl::active_state(const std::string& name) const {
  auto u = unit(name);
  return u ? u->active_state : "inactive";
}

int FakeSystemctl::daemon_reloads() const {
  fb::FolderLock lock(program_->layout_);
  return fb::read_systemctl_state(program_->layout_).daemon_reloads;
}

// ---- FakeSudo ----

FakeSudo& FakeSudo::require_password(bool required) {
  program_->edit([&](fb::Control& c) { c.password_required = required; });
  return *this;
}

// ---- FakeOndrel ----

FakeOndrel& FakeOndrel::queue_chat_replies(const std::vector<OndrelChatReply>& replies) {
  // The newest rule answers first: add the last reply first, each for one call.
  for (auto reply = replies.rbegin(); reply != replies.rend(); ++reply) {
    program_->on_prefix({"chat"}).stdout(reply->out).stderr(reply->err).exit(reply->exit_code).times(1);
  }
  return *this;
}

FakeOndrel& FakeOndrel::add_session(std::string id, std::string title) {
  const fb::Layout& layout = program_->layout_;
  fb::FolderLock lock(layout);
  auto sessions = fb::read_ondrel_sessions(layout);
  sessions.push_back({std::move(id), std::move(title)});
  fb::write_ondrel_sessions(layout, sessions);
  return *this;
}

std::vector<fb::OndrelSession> FakeOndrel::sessions() const {
  fb::FolderLock lock(program_->layout_);
  auto sessions = fb::read_ondrel_sessions(program_->layout_);
  return {sessions.rbegin(), sessions.rend()};
}

// ---- FakeBin ----

FakeBin::FakeBin() : owned_(std::make_unique<TempDir>("velk-fake-bin")), layout_{owned_->path()} {
  fs::create_directories(layout_.bin_dir());
}

FakeBin::FakeBin(const fs::path& root) : layout_{root} { fs::create_directories(layout_.bin_dir()); }

FakeBin::~FakeBin() = default;

std::string FakeBin::path_with_bin_first() const {
  const char* current = std::getenv("PATH");
  return path().string() + ":" + ((current && *current) ? current : "/usr/bin:/bin");
}

fs::path FakeBin::fake_bin_program() {
#ifdef VELK_TESTING_FAKE_BIN_PROGRAM
  if (fs::exists(VELK_TESTING_FAKE_BIN_PROGRAM)) return VELK_TESTING_FAKE_BIN_PROGRAM;
#endif
  if (const char* dir = std::getenv("VELK_TEST_BINARY_DIR"); dir && *dir) {
    fs::path candidate = fs::path(dir) / "testing" / "fake-bin";
    if (fs::exists(candidate)) return candidate;
  }
  throw std::runtime_error("fake-bin program not found: build the fake-bin target or set VELK_TEST_BINARY_DIR");
}

FakeProgram& FakeBin::install(const std::string& name, fb::Kind kind) {
  auto& slot = programs_[name];
  if (!slot) {
    slot = std::make_unique<FakeProgram>(layout_, name);
    fs::path wrapper = layout_.program(name);
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << shell_quote(fake_bin_program().string()) << " --fake-dir "
                           << shell_quote(layout_.root.string()) << " --name " << shell_quote(name) << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
  if (kind != fb::Kind::Scripted) slot->edit([&](fb::Control& c) { c.kind = kind; });
  return *slot;
}

FakeProgram& FakeBin::program(const std::string& name) { return install(name, fb::Kind::Scripted); }
FakeSystemctl FakeBin::systemctl() { return FakeSystemctl(install("systemctl", fb::Kind::Systemctl)); }
FakeSudo FakeBin::sudo() { return FakeSudo(install("sudo", fb::Kind::Sudo)); }
FakeProgram& FakeBin::systemd_run() { return install("systemd-run", fb::Kind::SystemdRun); }
FakeOndrel FakeBin::ondrel() { return FakeOndrel(install("ondrel", fb::Kind::Ondrel)); }

std::vector<FakeCall> FakeBin::calls(const std::string& name) const {
  fb::FolderLock lock(layout_);
  return read_calls(layout_.calls(name));
}

std::vector<std::string> FakeBin::call_lines(const std::string& name) const { return lines_of(calls(name)); }

std::vector<FakeCall> FakeBin::all_calls() const {
  fb::FolderLock lock(layout_);
  return read_calls(layout_.all_calls());
}

bool FakeBin::wait_for_calls(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (calls(name).size() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velk::testing
