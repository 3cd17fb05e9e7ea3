/*
 * Sends a line to the environment's output function when one is set, otherwise to stdout, under
 * one lock.
 */
#include "Zem/Core/Print.h"

#include <cstdio>
#include <mutex>

#include "Zem/Core/Env.h"

namespace zem {

void printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(detail::printMutex());
  const std::shared_ptr<const Env> world = env();
  if (world->output) {
    // Called with the lock held, so the sink must not call printLine.
    world->output(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace zem
