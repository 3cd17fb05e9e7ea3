// The one sink for standard output: each line is written whole, so lines from
// different threads never interleave. Tests swap the sink to capture lines.
#pragma once

#include <functional>
#include <string>

namespace zem {

// Writes `line` and a line feed to standard output (or the installed sink). Thread-safe.
void printLine(const std::string& line);

using PrintSink = std::function<void(const std::string& line)>;

// Replaces the sink; an empty function restores standard output. Returns the old sink.
PrintSink setPrintSink(PrintSink sink);

// Installs a sink for the lifetime of the object (tests).
class ScopedPrintSink {
 public:
  explicit ScopedPrintSink(PrintSink sink) : old_(setPrintSink(std::move(sink))) {}
  ~ScopedPrintSink() { setPrintSink(std::move(old_)); }
  ScopedPrintSink(const ScopedPrintSink&) = delete;
  ScopedPrintSink& operator=(const ScopedPrintSink&) = delete;

 private:
  PrintSink old_;
};

}  // namespace zem
