#pragma once
// Names that the daemon gives its own threads, and the number derived from them for
// temporary file names. The kernel's per-thread name is not consulted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::daemon::foundation {

// Names the calling thread (also shown, cut to 15 bytes, as its kernel name for debugging).
void set_current_thread_name(std::string name);

// The name given with set_current_thread_name; "main" for the process's main thread when it was
// not named otherwise; none for any other thread.
std::optional<std::string> current_thread_name();

// Polynomial hash (multiplier 31, u64 wrap-around) of the bytes of current_thread_name(),
// or of "unnamed": "main" gives 3343801, "unnamed" 107091722304.
std::uint64_t thread_name_hash(std::string_view name);
std::uint64_t thread_id();

}  // namespace velk::daemon::foundation
