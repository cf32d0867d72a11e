#pragma once
// Loading a state file that a bad write, a full disk or a hand edit may have left unreadable: such a
// file is moved aside whole, so that it loses nothing and no later load fails on it for ever; and
// one that a later build wrote, which is kept as it is.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/file_reader.h"
#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_writes.h"

namespace velk::daemon::foundation {

// The "version" a state file's text names: none unless it is an object whose "version" is a whole
// number.
inline std::optional<std::uint64_t> state_file_version(std::string_view text) {
  const auto value = common::json::parse_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto found = value->find("version");
  if (found == value->end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// Whether the state file at `path`, whose text is `text`, names a "version" this build does not
// know (none of `known`). Such a file is a later build's: it is kept as it is and never written by
// this process (keep_state_file_as_it_is, which says so once), its writes are held in memory, and
// the caller reads of it what it can. A text without a whole-number "version" is left to the
// caller's parse.
inline bool kept_for_its_version(const std::filesystem::path& path, std::string_view text,
                                 std::initializer_list<std::uint64_t> known) {
  const auto found = state_file_version(text);
  if (!found) return false;
  const std::uint64_t version = *found;
  // Past any version a build writes: the parse decides.
  if (version > std::numeric_limits<std::uint16_t>::max()) return false;
  if (std::ranges::find(known, version) != known.end()) return false;
  keep_state_file_as_it_is(path, fmt::format("is of version {}, which this build does not know", version));
  return true;
}

// What a load that found no record it could use did with the file.
struct StateFileSetAside {
  // Moved aside by this load: why it could not be used, with none of its text.
  std::optional<std::string> moved_fault;
  // Not usable and left where it is, as it could not be moved aside (a read-only disk): why.
  std::optional<std::string> left_fault;
};

// The file at `path` parsed by `parse` (with HeldFirst, the text held for it when a write was
// refused: see state_writes.h) (its text to a Result of the record, whose error text must hold none of the
// file's text: it is logged). None when no file is there. A file that is not text or does not parse,
// and a path that is not a regular file (a folder, a FIFO), is moved to `corrupt`, logged as "`name`
// is unreadable; `moved_then`", and none is returned with `set_aside->moved_fault` (when given) set
// to the fault. One that cannot be moved is an error, logged once while the same fault lasts,
// `set_aside->left_fault` set. A file that cannot be read for another reason stays where it is: an
// error.
template <class Parse>
auto load_state_file_moving_aside(const std::filesystem::path& path, const std::filesystem::path& corrupt,
                                  std::string_view name, std::string_view moved_then, Parse parse,
                                  StateFileSetAside* set_aside = nullptr, StateText which = StateText::HeldFirst)
    -> Result<std::optional<typename std::invoke_result_t<Parse, const std::string&>::value_type>> {
  if (const auto held = which == StateText::HeldFirst ? held_state_text(path) : std::nullopt) {
    if (auto parsed = parse(*held)) return std::optional(std::move(*parsed));
  }
  // A held text that does not parse (none is written so) gives way to the file's.
  auto present = read_state_text_if_present(path, {}, StateText::OnDisk);
  if (present && !*present) return std::nullopt;
  auto text = present ? std::expected<std::string, common::FileReadError>(std::move(**present))
                      : std::expected<std::string, common::FileReadError>(std::unexpected(std::move(present.error())));
  DaemonError fault = DaemonError::message("");
  if (!text) {
    // Only what the path holds says something about the content: bytes that are not text, or no
    // file at all; any other failure (an OS error, too large) leaves it where it is.
    const auto kind = text.error().kind;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A device node that cannot be opened (a mount without devices) is no file all the same.
    const bool not_regular = kind == common::FileReadError::Kind::NotRegular ||
                             (kind == common::FileReadError::Kind::Os && !ec &&
                              std::filesystem::exists(status) && !std::filesystem::is_regular_file(status));
    if (kind != common::FileReadError::Kind::NotUtf8 && !not_regular) {
      return fail(DaemonError::io_text(text.error().text));
    }
    fault = DaemonError::io_text(text.error().text);
  } else {
    auto parsed = parse(*text);
    if (parsed) return std::optional(std::move(*parsed));
    fault = DaemonError::json(parsed.error().text);
  }
  const std::string left_key = "unmovable:" + path.string();
  std::error_code ec;
  std::filesystem::rename(path, corrupt, ec);
  if (ec) {
    if (fault_changed(left_key, ec.message())) {
      log::error(fmt::format("{} is unreadable and could not be moved aside", name),
                 {{"path", path.string()}, {"error", fault.to_string()}, {"move_error", ec.message()}});
    }
    if (set_aside != nullptr) set_aside->left_fault = fault.to_string();
    return fail(std::move(fault));
  }
  fault_changed(left_key, std::nullopt);
  log::error(fmt::format("{} is unreadable; {}", name, moved_then),
             {{"path", path.string()}, {"moved_to", corrupt.string()}, {"error", fault.to_string()}});
  if (set_aside != nullptr) set_aside->moved_fault = fault.to_string();
  return std::nullopt;
}

}  // namespace velk::daemon::foundation
