/*
 * Sends each line to a replaceable sink or else to stdout, with one mutex guarding both the sink
 * and the writing.
 */
#include "Zem/Print.h"

#include <cstdio>
#include <mutex>

namespace zem {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
PrintSink& currentSink() {
  static PrintSink sink;
  return sink;
}

}  // namespace

void printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (currentSink()) {
    // The sink runs with the mutex held, so it must not call printLine or setPrintSink itself.
    currentSink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

PrintSink setPrintSink(PrintSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  PrintSink old = std::move(currentSink());
  currentSink() = std::move(sink);
  return old;
}

}  // namespace zem
