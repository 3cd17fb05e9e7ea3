#include "Platform/Services.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "Zem/Base/Limits.h"
#include "Zem/Base/NoDestructor.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/Print.h"

extern char** environ;

namespace pelliway {
namespace {

struct StopState {
  std::mutex mutex;
  std::function<void()> handler;
  bool requested = false;
};

StopState& stopState() {
  static zem::NoDestructor<StopState> state;  // never destroyed: the watcher may outlive main
  return *state;
}

void runStopHandlerLocked(StopState& state) {
  if (!state.handler) return;
  try {
    state.handler();
  } catch (...) {
  }
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for the stop signals on a thread of its own, so that the stop work runs as
// ordinary code rather than inside a signal handler.
// False (printed) when no thread could be started for it.
bool watchStopSignals() {
  return zem::trySpawn(
      [] {
        const sigset_t set = stopSignals();
        for (int received = 0;;) {
          int sig = 0;
          if (sigwait(&set, &sig) != 0) continue;
          if (++received > 1) _exit(130);
          StopState& state = stopState();
          std::lock_guard<std::mutex> lock(state.mutex);
          state.requested = true;
          runStopHandlerLocked(state);
        }
      },
      "signal watcher");
}

}  // namespace

std::string platformName() { return "linux"; }

std::string resourcesDirectory() {
  char path[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
  std::string exe = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(".");
  size_t slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return dir + "/../Resources";
}

int initPlatform(const std::function<int()>& body) {
  // The allocator's two thresholds are fixed (their reasons in Zem/Base/Limits.h): left
  // to itself it would move them as blocks come and go.
  ::mallopt(M_MMAP_THRESHOLD, zem::mmapThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, zem::trimThresholdBytes);
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Blocked and unwatched, a stop signal would never be seen.
  if (!watchStopSignals()) return 1;

  const std::string resources = resourcesDirectory();
  if (::chdir(resources.c_str()) != 0) {
    zem::printLine("Cannot change to the directory " + resources + ": " + std::strerror(errno));
    return 1;
  }
  return body();
}

void setStopRequestHandler(std::function<void()> handler) {
  StopState& state = stopState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.handler = std::move(handler);
  if (state.requested) runStopHandlerLocked(state);
}

std::string localAddress(int port) { return "http://localhost:" + std::to_string(port) + "/"; }

void openBrowser(int port) {
  const std::string address = localAddress(port);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets the signals it would have had from a shell: none blocked, and a
  // broken pipe ends it.
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipeDefault;
  sigemptyset(&pipeDefault);
  sigaddset(&pipeDefault, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipeDefault);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    zem::printLine(rc == ENOENT ? "Could not open the browser (xdg-open not found); open " +
                                      address + " yourself."
                                : "Could not open the browser (" + std::string(std::strerror(rc)) +
                                      "); open " + address + " yourself.");
    return;
  }
  // Without a thread to reap it, the opener stays a zombie until the proxy ends.
  zem::trySpawn(
      [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      },
      "openBrowser");
}

}  // namespace pelliway
