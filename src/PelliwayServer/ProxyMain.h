// The main body of the proxy, run by main inside initPlatform.
#pragma once

#include <optional>
#include <string>

#include "PelliwayServer.h"

namespace pelliway {

inline constexpr int defaultPort = 18481;

// The listening port: defaultPort when PELLIWAY_PORT is unset, else its value read
// as a whole number in the text notation. Raises IoError (user error) for a value
// that does not read or lies outside 1-65535.
int portFromSetting(const std::optional<std::string>& setting);

// Line-buffers standard output, prints "Starting..." (or the warning when
// scripts/process-page.lua is missing), runs the server on the port of
// PELLIWAY_PORT until it is stopped, printing "mainError: " and the error when it
// fails, then prints "Done! (main finished)". Returns the exit status: 0 after a
// stop, 1 after an error or a stop that could not write everything queued.
int proxyMain(const RequestHandler& pageHandler, const RequestHandler& chatHandler);

}  // namespace pelliway
