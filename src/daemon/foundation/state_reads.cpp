// The state files' reads: a text held for a file first where asked, and a file that cannot be read
// stood in for by what this process last read or wrote, said once per change.
#include <algorithm>

#include "daemon/foundation/log.h"
#include "daemon/foundation/state_file_registry.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/foundation/unix_time.h"

namespace velk::daemon::foundation {

using namespace state_registry;

std::expected<std::optional<std::string>, common::FileReadError> read_state_text_if_present(
    const std::filesystem::path& path, const common::FileReadOptions& options, StateText which) {
  if (which == StateText::HeldFirst) {
    if (auto held = held_state_text(path)) return std::optional<std::string>(std::move(*held));
  }
  return common::read_utf8_file_if_present(path, options);
}

std::expected<std::optional<std::string>, common::FileReadError> read_state_text_standing_in(
    const std::filesystem::path& path, const common::FileReadOptions& options) {
  using Read = std::expected<std::optional<std::string>, common::FileReadError>;
  auto& r = registry();
  Entry& entry = entry_of(path);
  look_again_at_kept(path, entry);
  {
    std::lock_guard lock(r.mutex);
    entry.keeps_last_text = true;
    if (entry.held) return Read(*entry.held);
  }
  auto read = common::read_utf8_file_if_present(path, options);
  const bool fault = !read && (read.error().kind == common::FileReadError::Kind::Os ||
                               read.error().kind == common::FileReadError::Kind::NotRegular);
  std::optional<std::uint64_t> mended_after;
  bool said = false;
  std::optional<std::optional<std::string>> stand_in;
  {
    std::lock_guard lock(r.mutex);
    if (read) {
      if (entry.unreadable) mended_after = now_unix_seconds() - std::min(now_unix_seconds(), entry.unreadable_since_unix);
      entry.unreadable.reset();
      keep_last_text(entry, *read ? std::optional<std::string_view>(**read) : std::nullopt);
    } else if (fault) {
      said = !entry.unreadable || entry.unreadable->error_number != read.error().error_number ||
             entry.unreadable->kind != read.error().kind;
      if (!entry.unreadable) entry.unreadable_since_unix = now_unix_seconds();
      entry.unreadable = read.error();
      stand_in = entry.last_text;
    }
  }
  if (mended_after) {
    log::info("state file read again", {{"path", path.string()}, {"unreadable_for_seconds", std::to_string(*mended_after)}});
  }
  if (said) {
    log::error("cannot read state file; it is not taken for absent, and it is read again later",
               {{"path", path.string()},
                {"error", read_error_text(read.error())},
                {"meanwhile", stand_in ? "what this process last read or wrote stands for it" : "nothing stands for it"},
});
  }
  if (stand_in) return Read(std::move(*stand_in));
  return read;
}

void forget_state_text(const std::filesystem::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.entries.find(key_of(path));
  if (it != r.entries.end()) it->second->last_text.reset();
}

bool state_file_unreadable(const std::filesystem::path& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.entries.find(key_of(path));
  return it != r.entries.end() && it->second->unreadable.has_value();
}

}  // namespace velk::daemon::foundation
