#include <cstdio>
#include <exception>

#include "server/config.h"

int main() {
  using namespace tavek::server;
  try {
    install_config(ServerConfig::from_process());
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("TavekPro %s (%s) configured in %s\n", BANNER_VERSION, BUILD_ID, config().BASE.c_str());
  return 0;
}
