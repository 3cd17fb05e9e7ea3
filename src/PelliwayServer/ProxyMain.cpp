/*
 * Turns one run of the server into an exit status. The port is worked out inside the try block, so
 * a bad setting is printed and gives status 1, just as a failed start does.
 */
#include "PelliwayServer/ProxyMain.h"

#include <unistd.h>

#include <cstdio>

#include "Zem/Core/Errors.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace pelliway {

int portFromSetting(const std::optional<std::string>& setting) {
  if (!setting) return defaultPort;
  std::optional<int64_t> port = zem::readMaybe<int64_t>(*setting);
  // The empty result is tested first, so the value is read only after a successful parse. 0 and
  // 65536 are both refused, which also makes the later cast to int lossless.
  if (!port || *port < 1 || *port > 65535) {
    throw zem::IoError::user("PELLIWAY_PORT is not a port number from 1 to 65535: " +
                             zem::show(*setting));
  }
  return static_cast<int>(*port);
}

int proxyMain(const RequestHandler& pageHandler, const RequestHandler& chatHandler) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Only a hint for the user: the start goes on even when the script is missing.
  if (::access("scripts/process-page.lua", F_OK) == 0) {
    zem::printLine("Starting...");
  } else {
    zem::printLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
    zem::printLine("         Did you unzip the files correctly?");
  }
  int status = 0;
  try {
    if (!runproxyserver(pageHandler, chatHandler,
                        portFromSetting(zem::getEnvVar("PELLIWAY_PORT")))) {
      status = 1;
    }
  } catch (...) {
    zem::printLine("mainError: " + zem::shownText(std::current_exception()));
    status = 1;
  }
  zem::printLine("Done! (main finished)");
  return status;
}

}  // namespace pelliway
