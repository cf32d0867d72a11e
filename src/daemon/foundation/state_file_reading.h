#pragma once
// Loading a state file that a bad write, a full disk or a hand edit may have left unreadable: such a
// file is moved aside whole, so that it loses nothing and no later load fails on it for ever.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/file_reader.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_writes.h"

namespace velk::daemon::foundation {

// The file at `path` parsed by `parse` (with HeldFirst, the text held for it when a write was
// refused: see state_writes.h; a file that cannot be read, what stands for it there) (its text to a Result of the record, whose error text must
// hold none of the file's text: it is logged). None when no file is there. A file that is not text
// or does not parse is moved to `corrupt`, logged as "`name` is unreadable; `moved_then`", and none
// is returned with `moved_fault` (when given) set to the fault. A file that cannot be read for
// another reason stays where it is, and so does one that cannot be moved: both are errors.
template <class Parse>
auto load_state_file_moving_aside(const std::filesystem::path& path, const std::filesystem::path& corrupt,
                                  std::string_view name, std::string_view moved_then, Parse parse,
                                  std::optional<std::string>* moved_fault = nullptr,
                                  StateText which = StateText::HeldFirst)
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
    // Only bytes that are not text say something about the content; any other failure (OS error,
    // not a regular file, too large) leaves the file where it is.
    if (text.error().kind != common::FileReadError::Kind::NotUtf8) return fail(DaemonError::io_text(text.error().text));
    fault = DaemonError::io_text(text.error().text);
  } else {
    auto parsed = parse(*text);
    if (parsed) return std::optional(std::move(*parsed));
    fault = DaemonError::json(parsed.error().text);
  }
  std::error_code ec;
  std::filesystem::rename(path, corrupt, ec);
  if (ec) {
    log::error(fmt::format("{} is unreadable and could not be moved aside", name),
               {{"path", path.string()}, {"error", fault.to_string()}, {"move_error", ec.message()}});
    return fail(std::move(fault));
  }
  log::error(fmt::format("{} is unreadable; {}", name, moved_then),
             {{"path", path.string()}, {"moved_to", corrupt.string()}, {"error", fault.to_string()}});
  if (moved_fault != nullptr) *moved_fault = fault.to_string();
  return std::nullopt;
}

}  // namespace velk::daemon::foundation
