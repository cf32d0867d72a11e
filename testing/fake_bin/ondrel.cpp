// The agent CLI's session commands over state/ondrel-sessions.json: "sessions list" prints the
// sessions newest first, "-z PROMPT" starts a new one, "sessions rename ID TITLE" sets a title.
// Chat turns have no built-in answer: tests script them with rules.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string_view>

#include "testing/fake_bin/personalities.h"

namespace velk::testing::fake_bin {

namespace {

// "YYYYMMDD_HHMMSS_xxxxxx", like the runtime's own ids.
std::string new_session_id(const std::vector<OndrelSession>& existing) {
  std::random_device random;
  for (;;) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S_", &utc);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06x", static_cast<unsigned>(random() & 0xffffffu));
    std::string id = std::string(stamp) + hex;
    bool taken = false;
    for (const auto& s : existing) taken = taken || s.id == id;
    if (!taken) return id;
  }
}

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

Answer list_sessions(const Layout& layout, const std::vector<std::string>& args) {
  std::size_t limit = SIZE_MAX;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if ((args[i] == "--source" || args[i] == "--limit") && i + 1 < args.size()) {
      if (args[i] == "--limit") limit = std::stoul(args[i + 1]);
      ++i;
      continue;
    }
    return {"", "error: unexpected argument '" + args[i] + "' found\n", 2};
  }
  const auto sessions = read_ondrel_sessions(layout);
  std::string out = padded("ID", 24) + "Title\n";
  std::string rule;
  for (int i = 0; i < 22; ++i) rule += "\u2500";
  out += rule + "  " + rule + "\n";
  std::size_t shown = 0;
  for (auto it = sessions.rbegin(); it != sessions.rend() && shown < limit; ++it, ++shown) {
    out += padded(it->id, 24) + (it->title.empty() ? "(untitled)" : it->title) + "\n";
  }
  return {out, "", 0};
}

Answer new_session(const Layout& layout) {
  auto sessions = read_ondrel_sessions(layout);
  sessions.push_back({new_session_id(sessions), ""});
  write_ondrel_sessions(layout, sessions);
  return {"Done.\n", "", 0};
}

Answer rename_session(const Layout& layout, const std::vector<std::string>& args) {
  if (args.size() != 4) return {"", "usage: ondrel sessions rename <session-id> <title>\n", 2};
  auto sessions = read_ondrel_sessions(layout);
  for (auto& s : sessions) {
    if (s.id != args[2]) continue;
    s.title = args[3];
    write_ondrel_sessions(layout, sessions);
    return {"Renamed session " + s.id + "\n", "", 0};
  }
  return {"", "Session not found: " + args[2] + "\n", 1};
}

}  // namespace

Answer ondrel_answer(const Layout& layout, const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "sessions" && args[1] == "list") return list_sessions(layout, args);
  if (args.size() >= 2 && args[0] == "sessions" && args[1] == "rename") return rename_session(layout, args);
  if (args.size() == 2 && args[0] == "-z") return new_session(layout);
  return {};
}

}  // namespace velk::testing::fake_bin
