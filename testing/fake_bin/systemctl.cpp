// A systemctl that keeps unit states in a file, answering like systemd 252 for the verbs the
// daemon uses.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string_view>

#include "testing/fake_bin/personalities.h"

namespace velk::testing::fake_bin {

namespace {

// The unit's own process: detached, with no hold on systemctl's output pipes, so the caller
// sees systemctl end at once.
void write_file_later(const std::string& path, int delay_ms) {
  pid_t child = ::fork();
  if (child != 0) {
    if (child > 0) ::waitpid(child, nullptr, 0);
    return;
  }
  ::setsid();
  if (::fork() != 0) ::_exit(0);
  int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out >= 0) ::close(out);
  ::_exit(0);
}

struct Options {
  std::string verb;
  std::vector<std::string> units;
  std::vector<std::string> properties;
  bool quiet = false;
  bool value_only = false;
  bool now = false;
};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void split_properties(std::string_view list, std::vector<std::string>& out) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto part = list.substr(0, comma);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

Options parse(const std::vector<std::string>& args) {
  static const std::set<std::string> kWithValue = {"-t", "--type", "--state", "-n", "--lines", "-s", "--signal",
                                                   "-H", "--host", "-M", "--machine", "-o", "--output", "--root"};
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-p" || a == "--property") {
      if (i + 1 < args.size()) split_properties(args[++i], o.properties);
    } else if (starts_with(a, "--property=")) {
      split_properties(std::string_view(a).substr(11), o.properties);
    } else if (starts_with(a, "-p") && a.size() > 2) {
      split_properties(std::string_view(a).substr(2), o.properties);
    } else if (a == "--value") {
      o.value_only = true;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a == "--now") {
      o.now = true;
    } else if (kWithValue.count(a)) {
      ++i;
    } else if (starts_with(a, "-")) {
      // --no-pager, --full, --no-block, --system and the like change nothing here.
    } else if (o.verb.empty()) {
      o.verb = a;
    } else {
      o.units.push_back(normalize_unit_name(a));
    }
  }
  return o;
}

class Systemctl {
 public:
  explicit Systemctl(const Layout& layout) : layout_(layout), state_(read_systemctl_state(layout)) {}

  Answer run(const Options& o) {
    const std::string& v = o.verb;
    if (v.empty() || v == "list-units") return {};
    if (v == "is-active") return is_active(o);
    if (v == "is-failed") return is_failed(o);
    if (v == "is-enabled") return is_enabled(o);
    if (v == "show") return show(o);
    if (v == "status") return status(o);
    if (v == "daemon-reload") {
      ++state_.daemon_reloads;
      return save({});
    }
    if (v == "reboot" || v == "poweroff" || v == "halt") return {};
    if (v == "start" || v == "restart" || v == "try-restart" || v == "reload-or-restart") return each(o, &Systemctl::start);
    if (v == "stop") return each(o, &Systemctl::stop);
    if (v == "reload") return each(o, &Systemctl::reload);
    if (v == "enable") return each(o, &Systemctl::enable);
    if (v == "disable") return each(o, &Systemctl::disable);
    if (v == "reset-failed") return reset_failed(o);
    return {"", "Unknown command verb '" + v + "'.\n", 1};
  }

 private:
  using UnitAction = Answer (Systemctl::*)(const Options&, const std::string&);

  UnitState* find(const std::string& unit) {
    auto it = state_.units.find(unit);
    if (it != state_.units.end()) return &it->second;
    for (const auto& dir : state_.unit_dirs) {
      std::error_code ec;
      if (fs::exists(fs::path(dir) / unit, ec)) return &state_.units[unit];
    }
    return nullptr;
  }

  Answer save(Answer a) {
    write_systemctl_state(layout_, state_);
    return a;
  }

  Answer each(const Options& o, UnitAction action) {
    if (o.units.empty()) return {"", "Too few arguments.\n", 1};
    Answer total;
    for (const auto& unit : o.units) {
      Answer a = (this->*action)(o, unit);
      total.out += a.out;
      total.err += a.err;
      if (a.exit_code != 0 && total.exit_code == 0) total.exit_code = a.exit_code;
    }
    return save(total);
  }

  static bool is_active_state(const std::string& s) { return s == "active" || s == "reloading"; }

  Answer is_active(const Options& o) {
    Answer a{"", "", 3};
    for (const auto& unit : o.units) {
      const UnitState* u = find(unit);
      std::string s = u ? u->active_state : "inactive";
      if (!o.quiet) a.out += s + "\n";
      if (is_active_state(s)) a.exit_code = 0;
    }
    return a;
  }

  Answer is_failed(const Options& o) {
    Answer a{"", "", 1};
    for (const auto& unit : o.units) {
      const UnitState* u = find(unit);
      std::string s = u ? u->active_state : "inactive";
      if (!o.quiet) a.out += s + "\n";
      if (s == "failed") a.exit_code = 0;
    }
    return a;
  }

  Answer is_enabled(const Options& o) {
    static const std::set<std::string> kEnabled = {"enabled", "enabled-runtime", "static", "alias",
                                                   "indirect", "generated", "transient"};
    Answer a{"", "", 1};
    for (const auto& unit : o.units) {
      const UnitState* u = find(unit);
      if (!u) {
        a.err += "Failed to get unit file state for " + unit + ": No such file or directory\n";
        continue;
      }
      if (!o.quiet) a.out += u->unit_file_state + "\n";
      if (kEnabled.count(u->unit_file_state)) a.exit_code = 0;
    }
    return a;
  }

  static std::vector<std::pair<std::string, std::string>> properties_of(const std::string& unit, const UnitState* u) {
    UnitState fallback;
    const UnitState& s = u ? *u : fallback;
    std::vector<std::pair<std::string, std::string>> props = {
        {"Id", unit},
        {"Names", unit},
        {"Description", unit},
        {"LoadState", u ? "loaded" : "not-found"},
        {"ActiveState", s.active_state},
        {"SubState", s.sub_state},
        {"UnitFileState", u ? s.unit_file_state : ""},
        {"Result", s.result},
        {"MainPID", std::to_string(s.main_pid)},
        {"NRestarts", "0"},
    };
    for (const auto& [k, v] : s.properties) {
      bool replaced = false;
      for (auto& p : props) {
        if (p.first == k) p.second = v, replaced = true;
      }
      if (!replaced) props.emplace_back(k, v);
    }
    return props;
  }

  Answer show(const Options& o) {
    Answer a;
    bool first = true;
    for (const auto& unit : o.units) {
      if (!first) a.out += "\n";
      first = false;
      auto props = properties_of(unit, find(unit));
      auto emit = [&](const std::string& k, const std::string& v) { a.out += o.value_only ? v + "\n" : k + "=" + v + "\n"; };
      if (o.properties.empty()) {
        for (const auto& [k, v] : props) emit(k, v);
        continue;
      }
      for (const auto& want : o.properties) {
        std::string value;
        for (const auto& [k, v] : props) {
          if (k == want) value = v;
        }
        emit(want, value);
      }
    }
    return a;
  }

  Answer status(const Options& o) {
    Answer a;
    for (const auto& unit : o.units) {
      const UnitState* u = find(unit);
      if (!u) {
        a.err += "Unit " + unit + " could not be found.\n";
        a.exit_code = 4;
        continue;
      }
      bool running = is_active_state(u->active_state);
      a.out += "\xe2\x97\x8f " + unit + " - " + unit + "\n";
      a.out += "     Loaded: loaded (/etc/systemd/system/" + unit + "; " + u->unit_file_state + ")\n";
      a.out += "     Active: " + u->active_state + " (" + u->sub_state + ")\n";
      if (u->main_pid) a.out += "   Main PID: " + std::to_string(u->main_pid) + "\n";
      if (!running && a.exit_code == 0) a.exit_code = 3;
    }
    return a;
  }

  Answer start(const Options& o, const std::string& unit) {
    UnitState* u = find(unit);
    if (!u) return {"", "Failed to " + o.verb + " " + unit + ": Unit " + unit + " not found.\n", 5};
    if (u->fails_to_start) {
      u->active_state = "failed";
      u->sub_state = "failed";
      u->result = "exit-code";
      u->main_pid = 0;
      return {"",
              "Job for " + unit + " failed because the control process exited with error code.\nSee \"systemctl status " +
                  unit + "\" and \"journalctl -xeu " + unit + "\" for details.\n",
              1};
    }
    u->active_state = "active";
    u->sub_state = "running";
    u->result = "success";
    u->main_pid = 4000 + ++u->starts;
    if (!u->start_writes_file.empty()) write_file_later(u->start_writes_file, u->start_write_delay_ms);
    return {};
  }

  Answer stop(const Options&, const std::string& unit) {
    UnitState* u = find(unit);
    if (!u) return {"", "Failed to stop " + unit + ": Unit " + unit + " not loaded.\n", 5};
    u->active_state = "inactive";
    u->sub_state = "dead";
    u->main_pid = 0;
    return {};
  }

  Answer reload(const Options&, const std::string& unit) {
    UnitState* u = find(unit);
    if (!u) return {"", "Failed to reload " + unit + ": Unit " + unit + " not found.\n", 5};
    if (!is_active_state(u->active_state)) return {"", "Failed to reload " + unit + ": " + unit + " is not active, cannot reload.\n", 1};
    return {};
  }

  Answer enable(const Options& o, const std::string& unit) {
    UnitState* u = find(unit);
    if (!u) return {"", "Failed to enable unit: Unit file " + unit + " does not exist.\n", 1};
    u->unit_file_state = "enabled";
    return o.now ? start(o, unit) : Answer{};
  }

  Answer disable(const Options& o, const std::string& unit) {
    UnitState* u = find(unit);
    if (!u) return {"", "Failed to disable unit: Unit file " + unit + " does not exist.\n", 1};
    u->unit_file_state = "disabled";
    return o.now ? stop(o, unit) : Answer{};
  }

  Answer reset_failed(const Options& o) {
    Answer a;
    auto reset = [](UnitState& u) {
      if (u.active_state == "failed") {
        u.active_state = "inactive";
        u.sub_state = "dead";
      }
      u.result = "success";
    };
    if (o.units.empty()) {
      for (auto& [name, u] : state_.units) reset(u);
    }
    for (const auto& unit : o.units) {
      UnitState* u = find(unit);
      if (!u) {
        a.err += "Failed to reset failed state of unit " + unit + ": Unit " + unit + " not loaded.\n";
        a.exit_code = 1;
        continue;
      }
      reset(*u);
    }
    return save(a);
  }

  const Layout& layout_;
  SystemctlState state_;
};

}  // namespace

Answer systemctl_answer(const Layout& layout, const std::vector<std::string>& args) {
  return Systemctl(layout).run(parse(args));
}

}  // namespace velk::testing::fake_bin
