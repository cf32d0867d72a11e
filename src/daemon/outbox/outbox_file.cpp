#include "daemon/outbox/outbox_file.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/redact.h"
#include "common/file_reader.h"
#include "daemon/foundation/atomic_write_json.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_file_lock.h"
#include "daemon/foundation/state_file_reading.h"

namespace velk::daemon::outbox {

namespace json = common::json;
namespace jd = common::json::detail;
namespace log = foundation::log;
using foundation::DaemonError;
using foundation::Result;
using foundation::Status;
using foundation::with_state_file_lock;

namespace {

// Where one value of an entry object lies in the file text.
struct Span {
  bool present = false;
  std::size_t begin = 0;
  std::size_t end = 0;
};

[[noreturn]] void fail_at_index(std::string_view text, std::size_t index, std::string message) {
  index = std::min(index, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  json::Error error{std::move(message), line, index - line_start};
  error.text += " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
  throw jd::ReadFailure{std::move(error)};
}

// Decodes one value of the file; an error carries its position in the whole file.
template <class T>
T decode_span(std::string_view text, const Span& span) {
  const std::string_view value_text = text.substr(span.begin, span.end - span.begin);
  auto value = json::parse_record<T>(value_text);
  if (value) return std::move(*value);
  // Only on failure: read it again behind blanks that stand in for the text before it, which
  // puts the error at the file's own line and column.
  const std::string_view before = text.substr(0, span.begin);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::string padded(static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')), '\n');
  padded.append(span.begin - line_start, ' ');
  padded.append(value_text);
  auto again = json::parse_record<T>(padded);
  throw jd::ReadFailure{again ? std::move(value.error()) : std::move(again.error())};
}

enum EntryField : std::size_t { kKind, kQueuedAt, kDeviceId, kJobId, kTurnId, kRequest, kEntryFieldCount };
constexpr std::array<std::string_view, kEntryFieldCount> kEntryFieldNames{
    "kind", "queued_at_unix", "device_id", "job_id", "turn_id", "request"};

// An entry object: "kind" may stand anywhere, so each known value is located first and decoded
// once the kind is known.
CloudOutboxEntry read_entry(jd::Reader& reader, std::string_view text) {
  reader.begin_object({"internally tagged enum ", "CloudOutboxEntry"});
  std::array<Span, kEntryFieldCount> spans{};
  json::Value kept;
  bool first = true;
  std::string_view key;
  while (reader.next_key(first, key)) {
    const auto found = std::find(kEntryFieldNames.begin(), kEntryFieldNames.end(), key);
    if (found == kEntryFieldNames.end()) {
      const std::string unknown(key);
      reader.colon();
      reader.read_value(kept[unknown]);
      continue;
    }
    Span& span = spans[static_cast<std::size_t>(found - kEntryFieldNames.begin())];
    if (span.present) reader.fail("duplicate field `" + std::string(key) + "`");
    reader.colon();
    reader.peek();
    span.present = true;
    span.begin = reader.offset();
    reader.skip_value();
    span.end = reader.offset();
  }

  auto field = [&](EntryField f) -> const Span& {
    if (!spans[f].present) reader.fail("missing field `" + std::string(kEntryFieldNames[f]) + "`");
    return spans[f];
  };
  const std::string kind = decode_span<std::string>(text, field(kKind));
  const auto kind_at = std::find(kCloudOutboxEntryKinds.begin(), kCloudOutboxEntryKinds.end(), kind);
  if (kind_at == kCloudOutboxEntryKinds.end()) {
    fail_at_index(text, spans[kKind].end,
                  jd::unknown_variant_message(kind, kCloudOutboxEntryKinds.data(), kCloudOutboxEntryKinds.size()));
  }

  auto read_common = [&](auto& entry) {
    entry.queued_at_unix = decode_span<std::uint64_t>(text, field(kQueuedAt));
    entry.device_id = decode_span<std::string>(text, field(kDeviceId));
    entry.kept = kept;
  };
  auto read_request = [&](auto& entry) {
    entry.request = decode_span<std::remove_cvref_t<decltype(entry.request)>>(text, field(kRequest));
  };
  switch (kind_at - kCloudOutboxEntryKinds.begin()) {
    case 0: {
      outbox_entry::Telemetry entry;
      read_common(entry);
      read_request(entry);
      return entry;
    }
    case 1: {
      outbox_entry::JobStatus entry;
      read_common(entry);
      entry.job_id = decode_span<std::string>(text, field(kJobId));
      read_request(entry);
      return entry;
    }
    case 2: {
      outbox_entry::SupportBundle entry;
      read_common(entry);
      read_request(entry);
      return entry;
    }
    case 3: {
      outbox_entry::GatewayTurnChunk entry;
      read_common(entry);
      entry.turn_id = decode_span<std::string>(text, field(kTurnId));
      read_request(entry);
      return entry;
    }
    default: {
      outbox_entry::GatewayTurnComplete entry;
      read_common(entry);
      entry.turn_id = decode_span<std::string>(text, field(kTurnId));
      read_request(entry);
      return entry;
    }
  }
}

json::Ordered entry_to_json(const CloudOutboxEntry& entry) {
  json::Ordered out = json::Ordered::object();
  out["kind"] = std::string(cloud_outbox_entry_kind(entry));
  std::visit(
      [&](const auto& variant) {
        json::Ordered fields = json::to_ordered(variant);
        for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = std::move(*it);
      },
      entry);
  return out;
}

}  // namespace

std::string_view cloud_outbox_entry_kind(const CloudOutboxEntry& entry) { return kCloudOutboxEntryKinds[entry.index()]; }

std::string cloud_outbox_entry_key(const CloudOutboxEntry& entry) {
  std::string key(cloud_outbox_entry_kind(entry));
  std::visit(
      [&](const auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        key += ":" + e.device_id;
        if constexpr (std::is_same_v<E, outbox_entry::JobStatus>) key += ":" + e.job_id;
        if constexpr (std::is_same_v<E, outbox_entry::SupportBundle>) key += ":" + e.request.job_id.value_or("");
        if constexpr (requires { e.turn_id; }) key += ":" + e.turn_id;
      },
      entry);
  return key;
}

std::uint64_t cloud_outbox_entry_queued_at(const CloudOutboxEntry& entry) {
  return std::visit([](const auto& e) { return e.queued_at_unix; }, entry);
}

json::Expected<CloudOutbox> parse_cloud_outbox(std::string_view text) {
  jd::Reader reader(text, true);
  try {
    CloudOutbox outbox;
    bool seen_version = false;
    bool seen_entries = false;
    bool seen_retry = false;
    reader.begin_object({"struct ", "CloudOutbox"});
    bool first = true;
    std::string_view key;
    while (reader.next_key(first, key)) {
      bool* seen = key == "version" ? &seen_version : key == "entries" ? &seen_entries
                                                     : key == "retry"   ? &seen_retry
                                                                        : nullptr;
      if (!seen) {
        const std::string unknown(key);
        reader.colon();
        reader.read_value(outbox.kept[unknown]);
        continue;
      }
      if (*seen) reader.fail("duplicate field `" + std::string(key) + "`");
      *seen = true;
      reader.colon();
      if (seen == &seen_version) {
        jd::read_into(reader, outbox.version);
      } else if (seen == &seen_entries) {
        reader.begin_array({"a sequence"});
        bool first_entry = true;
        while (reader.next_element(first_entry)) outbox.entries.push_back(read_entry(reader, text));
      } else {
        std::optional<std::map<std::string, CloudOutboxRetryState>> retry;
        jd::read_into(reader, retry);
        if (retry) outbox.retry = std::move(*retry);
      }
    }
    if (!seen_version) reader.fail("missing field `version`");
    if (!seen_entries) reader.fail("missing field `entries`");
    reader.finish();
    return outbox;
  } catch (jd::ReadFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

json::Ordered cloud_outbox_to_json(const CloudOutbox& outbox) {
  json::Ordered out = json::Ordered::object();
  out["version"] = kCloudOutboxVersion;
  json::Ordered entries = json::Ordered::array();
  for (const auto& entry : outbox.entries) entries.push_back(entry_to_json(entry));
  out["entries"] = std::move(entries);
  out["retry"] = json::to_ordered(outbox.retry);
  for (auto it = outbox.kept.begin(); it != outbox.kept.end() && outbox.kept.is_object(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = json::Ordered(it.value());
  }
  return out;
}

std::filesystem::path cloud_outbox_corrupt_path(const std::filesystem::path& path) {
  std::filesystem::path corrupt = path;
  corrupt += ".corrupt";
  return corrupt;
}

namespace {

// The outboxes found unreadable that could not be moved aside then: the write that replaces one
// moves it aside first, so it is never written over.
class LeftInPlace {
 public:
  void mark(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    paths_.insert(path);
  }

  Status move_aside(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    if (!paths_.contains(path)) return {};
    std::error_code ec;
    std::filesystem::rename(path, cloud_outbox_corrupt_path(path), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return foundation::fail(DaemonError::io(ec));
    paths_.erase(path);
    if (!ec) {
      log::error(fmt::format("{} is unreadable; moved it aside and started a fresh outbox", kCloudOutboxFileName),
                 {{"path", path.string()}, {"moved_to", cloud_outbox_corrupt_path(path).string()}});
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::set<std::filesystem::path> paths_;
};

LeftInPlace& left_in_place() {
  static auto* instance = new LeftInPlace();
  return *instance;
}

}  // namespace

namespace detail {

void drop_retry_records_without_entry(CloudOutbox& outbox) {
  std::set<std::string> keys;
  for (const auto& entry : outbox.entries) keys.insert(cloud_outbox_entry_key(entry));
  std::erase_if(outbox.retry, [&](const auto& item) { return !keys.contains(item.first); });
}

std::string without_file_text(std::string_view error_text) {
  // The unknown name runs up to the last "`, expected" (or "`, there are no variants"): the name
  // itself may hold backticks and quotes, the expected names never do.
  constexpr std::string_view kUnknownVariant = "unknown variant `";
  const std::size_t start = error_text.find(kUnknownVariant);
  if (start == std::string_view::npos) return common::redact_quoted_values(error_text);
  std::size_t end = error_text.rfind("`, expected ");
  if (end == std::string_view::npos || end < start + kUnknownVariant.size()) {
    end = error_text.rfind("`, there are no variants");
  }
  if (end == std::string_view::npos || end < start + kUnknownVariant.size()) {
    return common::redact_quoted_values(error_text.substr(0, start)) + "unknown variant `<redacted>`";
  }
  return common::redact_quoted_values(error_text.substr(0, start)) + "unknown variant `<redacted>" +
         common::redact_quoted_values(error_text.substr(end));
}

Result<LoadedCloudOutbox> load_cloud_outbox_unlocked(const std::filesystem::path& path) {
  LoadedCloudOutbox loaded;
  foundation::StateFileSetAside set_aside;
  auto outbox = foundation::load_state_file_moving_aside(
      path, cloud_outbox_corrupt_path(path), kCloudOutboxFileName, "moved it aside and started a fresh outbox",
      [&](const std::string& text) -> json::Expected<CloudOutbox> {
        const bool later = foundation::kept_for_its_version(path, text, {kCloudOutboxVersion});
        auto parsed = parse_cloud_outbox(text);
        if (parsed) {
          parsed->version = kCloudOutboxVersion;
          drop_retry_records_without_entry(*parsed);
        } else if (later) {
          // Entries this build cannot read wait in the kept file for a build that can.
          return CloudOutbox{};
        } else {
          parsed.error().text = without_file_text(parsed.error().text);
        }
        return parsed;
      },
      &set_aside);
  if (!outbox) {
    if (!set_aside.left_fault) return std::unexpected(std::move(outbox.error()));
    // It stays until the first write can move it aside: reports queue meanwhile, held in memory.
    left_in_place().mark(path);
    loaded.left_in_place_fault = std::move(set_aside.left_fault);
    return loaded;
  }
  loaded.moved_aside_fault = std::move(set_aside.moved_fault);
  if (*outbox) loaded.outbox = std::move(**outbox);
  return loaded;
}

Status save_cloud_outbox_unlocked(const std::filesystem::path& path, const CloudOutbox& outbox) {
  std::string text;
  try {
    text = json::dump_pretty(cloud_outbox_to_json(outbox));
  } catch (const std::exception& error) {
    return foundation::fail(DaemonError::json(error.what()));
  }
  // A refused write is held, so a delivered entry is not delivered again while the disk refuses.
  auto written = foundation::write_state_file(path, std::move(text), [path](std::string_view bytes) -> Status {
    if (auto moved = left_in_place().move_aside(path); !moved) return moved;
    return foundation::atomic_write_json_text(path, bytes);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace detail

Result<CloudOutbox> load_cloud_outbox(const std::filesystem::path& path) {
  return with_state_file_lock(path, [&]() -> Result<CloudOutbox> {
    auto loaded = detail::load_cloud_outbox_unlocked(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::move(loaded->outbox);
  });
}

Status save_cloud_outbox(const std::filesystem::path& path, const CloudOutbox& outbox) {
  return with_state_file_lock(path, [&] { return detail::save_cloud_outbox_unlocked(path, outbox); });
}

}  // namespace velk::daemon::outbox
