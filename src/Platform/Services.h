// Platform services of the proxy besides the safe file write (Platform/SafeWrite.h): the
// platform's name, process start-up (signals and the working directory), the stop
// request that SIGINT and SIGTERM raise, and opening the browser.
#pragma once

#include <functional>
#include <string>

namespace pelliway {

// "linux"; part of the User-Agent that the game server sees.
std::string platformName();

// Prepares the process and runs `body`, returning its exit status. In this order:
// has blocks of 1 MB and more allocated as mappings of their own; ignores SIGPIPE (a write to a
// browser that has gone raises instead); blocks SIGINT and SIGTERM and watches them on a thread of
// its own (see setStopRequestHandler); changes the working directory to the `Resources` directory
// beside the executable's directory. When that directory cannot be entered, or no thread can be
// started to watch the signals, it prints the reason and returns 1 without running `body`. Call it
// first in main, before any other thread exists, so every thread inherits the mask.
int initPlatform(const std::function<int()>& body);

// `Resources` beside the directory of the running executable: "<exe dir>/../Resources".
std::string resourcesDirectory();

// What the first SIGINT or SIGTERM runs, on the watcher thread. A signal that came
// before a handler was installed runs the handler at once when it is installed. A
// second signal ends the process at once (exit status 130), for a stop that hangs.
// An empty function removes the handler. Thread-safe.
void setStopRequestHandler(std::function<void()> handler);

// Opens "http://localhost:PORT/" in the user's browser with `xdg-open` (found on
// PATH, started without a shell, the address as its one argument) and returns at
// once; the child is reaped on a thread of its own and its outcome ignored. A
// missing `xdg-open` prints one line; nothing here raises.
void openBrowser(int port);

// The address that openBrowser opens.
std::string localAddress(int port);

}  // namespace pelliway
