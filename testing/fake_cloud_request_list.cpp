#include "testing/fake_cloud_request_list.h"

#include <cstddef>
#include <unordered_map>

#include <fmt/format.h>

namespace velk::testing {

namespace {

struct Group {
  std::string name;
  std::size_t count = 0;
  std::size_t checked = 0;   // requests whose signature was looked at
  std::size_t rejected = 0;  // of those, the ones that failed
};

std::string signature_note(const Group& g) {
  if (g.checked == 0) return "";  // a route without signatures
  if (g.rejected == 0 && g.checked == g.count) return "  signatures ok";
  std::string note = "  signatures:";
  if (g.rejected > 0) note += fmt::format(" {} of {} REJECTED", g.rejected, g.count);
  if (g.checked < g.count) {
    note += fmt::format("{} {} of {} not checked", g.rejected > 0 ? "," : "", g.count - g.checked, g.count);
  }
  return note;
}

}  // namespace

std::string grouped_request_list(const std::vector<FakeCloudRequest>& requests) {
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& r : requests) {
    std::string name = r.route.empty() ? r.method + " " + r.raw_path + "  (no route)" : r.route;
    const auto [it, added] = index.try_emplace(name, groups.size());
    if (added) groups.push_back({.name = std::move(name)});
    auto& g = groups[it->second];
    ++g.count;
    if (r.signature_valid) {
      ++g.checked;
      if (!*r.signature_valid) ++g.rejected;
    }
  }
  std::string out;
  for (const auto& g : groups) out += fmt::format("{:>7}  {}{}\n", g.count, g.name, signature_note(g));
  return out;
}

}  // namespace velk::testing
