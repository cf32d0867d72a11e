#include <cstdio>

int main() {
  std::puts("velk-daemon " VELK_VERSION);
  return 0;
}
