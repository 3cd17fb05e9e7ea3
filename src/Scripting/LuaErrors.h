// Failures that the script-engine binding raises in the host. All derive from
// std::exception, so a boundary that shows what() shows them in the system's forms.
#pragma once

#include <stdexcept>
#include <string>

namespace scripting {

// A script error handed back to the host by a typed call (callfunction, callprocedure,
// getglobalpath): the script's message, or "Incorrect result type (...)". what() is
// the user-error form "user error (" message ")", as the rest of the proxy shows it.
class ScriptError : public std::runtime_error {
 public:
  explicit ScriptError(std::string message)
      : std::runtime_error("user error (" + message + ")"), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The binding was used in a way it cannot serve (a path that names nothing, an error
// value that is not text, a kind code the engine never gives).
class BindingError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The engine raised an error outside every protected call. The state's stack has been
// emptied by then; the state itself stays valid, but whatever the host kept on its
// stack is gone, so the owner should treat the instance as broken and close it.
class LuaPanic : public std::runtime_error {
 public:
  explicit LuaPanic(std::string message)
      : std::runtime_error("Lua error outside a protected call: " + message),
        message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace scripting
