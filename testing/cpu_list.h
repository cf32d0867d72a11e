#pragma once
// The kernel's CPU lists ("0-3,6,8-9"), read independently of the code under test.

#include <cstddef>
#include <string_view>

namespace velk::testing {

// How many CPUs a list names; 0 for an empty list.
std::size_t cpus_in_list(std::string_view list);

// The machine's online CPUs (/sys/devices/system/cpu/online).
std::size_t online_cpu_count();

// The CPUs the calling thread may run on ("Cpus_allowed_list" of /proc/thread-self/status).
std::size_t allowed_cpu_count();

}  // namespace velk::testing
