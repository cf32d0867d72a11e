#include "daemon/gateway/ondrel_run_event.h"

#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::gateway {

std::optional<std::string> OndrelRunEvent::text(std::string_view key) const {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> OndrelRunEvent::texts(std::string_view key) const {
  std::vector<std::string> out;
  if (!payload.is_object()) return out;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<OndrelRunEvent> parse_ondrel_run_event(std::string_view line) {
  constexpr std::string_view kData = "data: ";
  if (!line.starts_with(kData)) return std::nullopt;
  const std::string_view payload = foundation::trim_whitespace(line.substr(kData.size()));
  if (payload.empty() || payload.front() != '{') return std::nullopt;
  auto value = common::json::parse_value(payload);
  if (!value) return std::nullopt;
  OndrelRunEvent event{{}, std::move(*value)};
  event.kind = event.text("event").value_or("");
  return event;
}

std::optional<std::string> ondrel_run_delta(const OndrelRunEvent& event) {
  if (event.kind != "message.delta") return std::nullopt;
  auto delta = event.text("delta");
  if (!delta || delta->empty()) return std::nullopt;
  return delta;
}

}  // namespace velk::daemon::gateway
