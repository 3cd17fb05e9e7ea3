#include <unistd.h>

#include <cstdio>

#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/ProxyMain.h"
#include "Platform/Services.h"

int main() {
  int status = pelliway::initPlatform(
      [] { return pelliway::proxyMain(pelliway::proxyHandler, pelliway::chatHandler); });
  // Other threads may still be running (connections, pools): end the process here
  // rather than run static destructors under them.
  std::fflush(stdout);
  _exit(status);
}
