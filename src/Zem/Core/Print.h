// The one sink for standard output: each line is written whole, so lines from
// different threads never interleave. Tests swap the sink (Env::output, through
// ScopedEnvOverride of Zem/Core/Env.h) to capture lines.
#pragma once

#include <functional>
#include <string>

namespace zem {

// Writes `line` and a line feed to standard output (or the sink in force). Thread-safe.
void printLine(const std::string& line);

using PrintSink = std::function<void(const std::string& line)>;

}  // namespace zem
