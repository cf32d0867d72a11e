#pragma once
// Sets and unsets environment variables of the test process; the destructor puts back every
// variable it touched as it was before. Process-wide: not for tests that run threads reading
// the environment at the same time.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velk::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velk::testing
