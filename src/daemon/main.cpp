#include "daemon/core/daemon_main.h"

int main(int argc, char** argv) { return velk::daemon::core::daemon_main(argc, argv); }
