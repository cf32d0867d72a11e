// Events go through one spdlog logger writing to standard output (the journal under systemd):
// "2026-12-13T18:22:56.876230Z  INFO velk_daemon: message name=value".
#include "daemon/foundation/log.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace velk::daemon::foundation::log {

namespace {

constexpr int kOff = static_cast<int>(Level::Error) + 1;

struct Directive {
  std::string target;  // empty: every target
  int level;           // events below this level are dropped
};

struct Filter {
  std::vector<Directive> directives{{"", static_cast<int>(Level::Info)}};

  int threshold(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
      if (!target.starts_with(d.target)) continue;
      if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : static_cast<int>(Level::Info);
  }
};

std::optional<int> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return static_cast<int>(Level::Trace);
  if (lower == "debug") return static_cast<int>(Level::Debug);
  if (lower == "info") return static_cast<int>(Level::Info);
  if (lower == "warn" || lower == "warning") return static_cast<int>(Level::Warn);
  if (lower == "error") return static_cast<int>(Level::Error);
  if (lower == "off") return kOff;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  filter.directives.clear();
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    std::string_view part = trim_ascii(text.substr(0, comma));
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        filter.directives.push_back({"", *level});
      } else {
        std::string_view target = trim_ascii(part.substr(0, eq));
        auto level = parse_level(trim_ascii(part.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        filter.directives.push_back({std::string(target), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Targets without a directive of their own stay at info unless a bare level was given.
  const bool has_default = std::any_of(filter.directives.begin(), filter.directives.end(),
                                       [](const Directive& d) { return d.target.empty(); });
  if (!has_default) filter.directives.insert(filter.directives.begin(), {"", static_cast<int>(Level::Info)});
  return filter;
}

// The logging state is never destroyed: runtime threads that outlive main (the tunnel publisher's)
// may still log while the process exits.
std::shared_mutex& filter_mutex() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}
Filter& active_filter() {
  static auto* filter = new Filter;
  return *filter;
}

std::mutex& observers_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<int, Observer>& observers() {
  static auto* o = new std::map<int, Observer>;
  return *o;
}

const char* level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

// spdlog's own level names are lower case; the journal line shows "INFO", " WARN" and so on.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* text = level_text(from_spdlog(msg.level));
    dest.append(text, text + 5);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %v");
  return formatter;
}

// Hands every written line, without its line end, to the test observers.
class ObserverSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const Level level = from_spdlog(msg.level);
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const std::string_view target = payload.substr(0, payload.find(": "));
    std::lock_guard lock(observers_mutex());
    for (auto& [id, observer] : observers()) observer(level, target, line);
  }
  void flush_() override {}
};

std::shared_ptr<spdlog::logger> make_logger() {
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto watch = std::make_shared<ObserverSink>();
  auto logger = std::make_shared<spdlog::logger>("velk", spdlog::sinks_init_list{out, watch});
  logger->set_formatter(make_formatter());
  logger->set_level(spdlog::level::trace);  // filtering happens before an event reaches spdlog
  logger->flush_on(spdlog::level::trace);   // one journal line per event, as it happens
  return logger;
}

spdlog::logger& logger() {
  static auto* instance = new std::shared_ptr<spdlog::logger>(make_logger());
  return **instance;
}

std::atomic<bool> global_installed{false};

}  // namespace

bool set_filter(std::string_view directives) {
  auto parsed = parse_filter(directives);
  std::unique_lock lock(filter_mutex());
  active_filter() = parsed ? std::move(*parsed) : Filter{};
  return parsed.has_value();
}

bool install_global_subscriber(const char* directives) {
  if (global_installed.exchange(true)) return false;
  if (directives != nullptr) {
    set_filter(directives);
  } else {
    std::unique_lock lock(filter_mutex());
    active_filter() = Filter{};
  }
  return true;
}

int add_observer(Observer observer) {
  std::lock_guard lock(observers_mutex());
  static int next = 0;
  observers().emplace(++next, std::move(observer));
  return next;
}

void remove_observer(int id) {
  std::lock_guard lock(observers_mutex());
  observers().erase(id);
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(filter_mutex());
  return static_cast<int>(level) >= active_filter().threshold(target);
}

namespace {

// Field values can carry text from the cloud or from files: a control character in one must not
// start a forged line in the journal, and a huge one (a device id of a megabyte) must not fill it
// on every tick. Longer values are cut after whole characters and end in "…".
void append_field_value(std::string& out, std::string_view value) {
  const bool cut = value.size() > kMaxFieldValueBytes;
  if (cut) {
    std::size_t end = kMaxFieldValueBytes;
    // Back over at most three continuation bytes to the start of the character that spans the cut.
    for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80; ++i) --end;
    value = value.substr(0, end);
  }
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
    }
  }
  if (cut) out += "\u2026";
}

}  // namespace

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string payload = fmt::format("{}: {}", target, message);
  for (const auto& f : fields) {
    fmt::format_to(std::back_inserter(payload), " {}=", f.name);
    append_field_value(payload, f.value);
  }
  logger().log(spdlog_level(level), payload);
}

}  // namespace velk::daemon::foundation::log
