#include "testing/fake_bin/protocol.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/utf8.h"

namespace velk::testing::fake_bin {

using nlohmann::json;

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Scripted: return "scripted";
    case Kind::Systemctl: return "systemctl";
    case Kind::Sudo: return "sudo";
    case Kind::SystemdRun: return "systemd-run";
    case Kind::Ondrel: return "ondrel";
  }
  return "scripted";
}

Kind kind_from_name(std::string_view name) {
  if (name == "systemctl") return Kind::Systemctl;
  if (name == "sudo") return Kind::Sudo;
  if (name == "systemd-run") return Kind::SystemdRun;
  if (name == "ondrel") return Kind::Ondrel;
  return Kind::Scripted;
}

namespace {

std::string_view match_name(Match m) {
  switch (m) {
    case Match::Exact: return "exact";
    case Match::Prefix: return "prefix";
    case Match::Any: return "any";
  }
  return "any";
}

Match match_from_name(std::string_view name) {
  if (name == "exact") return Match::Exact;
  if (name == "prefix") return Match::Prefix;
  return Match::Any;
}

bool arg_matches(const std::string& pattern, const std::string& arg) { return pattern == "*" || pattern == arg; }

json rule_to_json(const Rule& r) {
  json j = {{"id", r.id}, {"match", match_name(r.match)}, {"args", json::array()}};
  for (const auto& a : r.args) j["args"].push_back(bytes_to_json(a));
  if (r.out) j["stdout"] = bytes_to_json(*r.out);
  if (r.err) j["stderr"] = bytes_to_json(*r.err);
  if (r.exit_code) j["exit"] = *r.exit_code;
  if (r.delay_ms) j["delay_ms"] = r.delay_ms;
  if (r.kill_signal) j["signal"] = r.kill_signal;
  if (r.close_stdout) j["close_stdout"] = true;
  if (r.shell) j["shell"] = bytes_to_json(*r.shell);
  if (r.wait_file) j["wait_file"] = bytes_to_json(*r.wait_file);
  if (r.remaining >= 0) j["remaining"] = r.remaining;
  return j;
}

Rule rule_from_json(const json& j) {
  Rule r;
  r.id = j.value("id", 0);
  r.match = match_from_name(j.value("match", "any"));
  for (const auto& a : j.value("args", json::array())) r.args.push_back(bytes_from_json(a));
  if (j.contains("stdout")) r.out = bytes_from_json(j["stdout"]);
  if (j.contains("stderr")) r.err = bytes_from_json(j["stderr"]);
  if (j.contains("exit")) r.exit_code = j["exit"].get<int>();
  r.delay_ms = j.value("delay_ms", 0);
  r.kill_signal = j.value("signal", 0);
  r.close_stdout = j.value("close_stdout", false);
  if (j.contains("shell")) r.shell = bytes_from_json(j["shell"]);
  if (j.contains("wait_file")) r.wait_file = bytes_from_json(j["wait_file"]);
  r.remaining = j.value("remaining", -1);
  return r;
}

}  // namespace

bool rule_matches(const Rule& rule, const std::vector<std::string>& args) {
  switch (rule.match) {
    case Match::Any: return true;
    case Match::Exact:
      if (rule.args.size() != args.size()) return false;
      break;
    case Match::Prefix:
      if (rule.args.size() > args.size()) return false;
      break;
  }
  for (std::size_t i = 0; i < rule.args.size(); ++i) {
    if (!arg_matches(rule.args[i], args[i])) return false;
  }
  return true;
}

std::optional<std::size_t> find_rule(const Control& control, const std::vector<std::string>& args) {
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = control.rules.size(); i-- > 0;) {
      const Rule& r = control.rules[i];
      if ((r.match == Match::Any) != (pass == 1)) continue;
      if (r.remaining == 0) continue;
      if (rule_matches(r, args)) return i;
    }
  }
  return std::nullopt;
}

json to_json(const Control& c) {
  json j = {{"kind", kind_name(c.kind)},
            {"record_stdin", c.record_stdin},
            {"password_required", c.password_required},
            {"next_rule_id", c.next_rule_id},
            {"rules", json::array()}};
  for (const auto& r : c.rules) j["rules"].push_back(rule_to_json(r));
  return j;
}

Control control_from_json(const json& j) {
  Control c;
  c.kind = kind_from_name(j.value("kind", "scripted"));
  c.record_stdin = j.value("record_stdin", false);
  c.password_required = j.value("password_required", false);
  c.next_rule_id = j.value("next_rule_id", 1);
  for (const auto& r : j.value("rules", json::array())) c.rules.push_back(rule_from_json(r));
  return c;
}

json read_json_file(const fs::path& path, json fallback) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fallback;
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) return fallback;
  return json::parse(ss.str());
}

void write_json_file(const fs::path& path, const json& value) {
  fs::create_directories(path.parent_path());
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << value.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

void append_line(const fs::path& path, const std::string& line) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

Control read_control(const Layout& layout, std::string_view name) {
  return control_from_json(read_json_file(layout.control(name), json::object()));
}

void write_control(const Layout& layout, std::string_view name, const Control& control) {
  write_json_file(layout.control(name), to_json(control));
}

json bytes_to_json(std::string_view bytes) {
  if (velk::common::is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return json{{"hex", hex}};
}

std::string bytes_from_json(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  std::string hex = j.value("hex", "");
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  return out;
}

std::string dump_line(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

FolderLock::FolderLock(const Layout& layout) {
  fd_ = ::open(layout.lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + layout.lock_file().string());
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "flock");
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string normalize_unit_name(std::string_view name) {
  static constexpr std::string_view kSuffixes[] = {".service", ".socket", ".timer", ".target", ".mount",
                                                   ".automount", ".path", ".slice", ".scope", ".device", ".swap"};
  for (auto s : kSuffixes) {
    if (name.size() > s.size() && name.substr(name.size() - s.size()) == s) return std::string(name);
  }
  return std::string(name) + ".service";
}

json to_json(const UnitState& u) {
  return {{"active_state", u.active_state}, {"sub_state", u.sub_state}, {"unit_file_state", u.unit_file_state},
          {"result", u.result},             {"fails_to_start", u.fails_to_start}, {"starts", u.starts},
          {"start_writes_file", u.start_writes_file}, {"start_write_delay_ms", u.start_write_delay_ms},
          {"main_pid", u.main_pid},         {"properties", u.properties}};
}

UnitState unit_from_json(const json& j) {
  UnitState u;
  u.active_state = j.value("active_state", u.active_state);
  u.sub_state = j.value("sub_state", u.sub_state);
  u.unit_file_state = j.value("unit_file_state", u.unit_file_state);
  u.result = j.value("result", u.result);
  u.fails_to_start = j.value("fails_to_start", false);
  u.starts = j.value("starts", 0);
  u.start_writes_file = j.value("start_writes_file", std::string());
  u.start_write_delay_ms = j.value("start_write_delay_ms", 0);
  u.main_pid = j.value("main_pid", 0);
  u.properties = j.value("properties", std::map<std::string, std::string>{});
  return u;
}

SystemctlState read_systemctl_state(const Layout& layout) {
  json j = read_json_file(layout.systemctl_state(), json::object());
  SystemctlState s;
  const json units = j.value("units", json::object());
  for (const auto& [name, u] : units.items()) s.units[name] = unit_from_json(u);
  s.unit_dirs = j.value("unit_dirs", std::vector<std::string>{});
  s.daemon_reloads = j.value("daemon_reloads", 0);
  return s;
}

void write_systemctl_state(const Layout& layout, const SystemctlState& s) {
  json units = json::object();
  for (const auto& [name, u] : s.units) units[name] = to_json(u);
  write_json_file(layout.systemctl_state(), {{"units", units}, {"unit_dirs", s.unit_dirs}, {"daemon_reloads", s.daemon_reloads}});
}

std::vector<OndrelSession> read_ondrel_sessions(const Layout& layout) {
  std::vector<OndrelSession> sessions;
  for (const auto& s : read_json_file(layout.ondrel_sessions(), json::object()).value("sessions", json::array())) {
    sessions.push_back({s.value("id", ""), s.value("title", "")});
  }
  return sessions;
}

void write_ondrel_sessions(const Layout& layout, const std::vector<OndrelSession>& sessions) {
  json list = json::array();
  for (const auto& s : sessions) list.push_back({{"id", s.id}, {"title", s.title}});
  write_json_file(layout.ondrel_sessions(), {{"sessions", list}});
}

}  // namespace velk::testing::fake_bin
