/*
 * Starts detached threads whose bodies' exceptions are printed instead of ending the process.
 */
#include "Zem/Concurrent.h"

#include <thread>

#include "Zem/Errors.h"
#include "Zem/Print.h"

namespace zem {

void spawn(std::function<void()> body, std::string label) {
  std::thread([body = std::move(body), label = std::move(label)]() noexcept {
    try {
      body();
    } catch (...) {
      // The lambda is noexcept, so an exception from the printing itself would terminate the
      // process; it is dropped.
      try {
        printLine(label + " error: " + shownText(std::current_exception()));
      } catch (...) {
      }
    }
  }).detach();
}

bool trySpawn(std::function<void()> body, std::string label) {
  try {
    spawn(std::move(body), label);
    return true;
  } catch (...) {
    try {
      printLine("Cannot start a thread (" + label + "): " + shownText(std::current_exception()));
    } catch (...) {
    }
    return false;
  }
}

}  // namespace zem
