#include "testing/cpu_list.h"

#include <gtest/gtest.h>

namespace velk::testing {
namespace {

TEST(CpuList, CountsRangesAndSingleCpus) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"0", 1}, {"0-7", 8}, {"0-3,6,8-9", 7}, {"\t2-3\n", 2}, {"", 0},
  };
  for (const auto& [list, count] : cases) EXPECT_EQ(cpus_in_list(list), count) << list;
}

}  // namespace
}  // namespace velk::testing
