// A sudo that either refuses like a password prompt or runs the command as the same user.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "testing/fake_bin/personalities.h"

namespace velk::testing::fake_bin {

Answer sudo_run(const Control& control, const std::vector<std::string>& args) {
  if (control.password_required) return {"", "sudo: a password is required\n", 1};
  static const std::set<std::string> kWithValue = {"-u", "--user", "-g", "--group", "-C", "--close-from",
                                                   "-D", "--chdir", "-p", "--prompt", "-h", "--host"};
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.empty() || a[0] != '-') break;
    i += kWithValue.count(a) ? 2 : 1;
  }
  if (i >= args.size()) return {"", "usage: sudo -h | -K | -k | -V\n", 1};
  std::vector<char*> argv;
  for (std::size_t k = i; k < args.size(); ++k) argv.push_back(const_cast<char*>(args[k].c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  if (errno == ENOENT) return {"", "sudo: " + args[i] + ": command not found\n", 1};
  return {"", "sudo: unable to execute " + args[i] + ": " + std::strerror(errno) + "\n", 1};
}

}  // namespace velk::testing::fake_bin
