// Test helper: points PELLIWAY_DIRECTORY at a fresh temporary directory for the
// lifetime of the object, then removes the directory and restores the variable.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zem::testing_support {

// Remembers whether the variable was set before, not just its text, so the destructor can unset it
// again instead of leaving it empty. Passing no value unsets it for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copied into a string at once, because the setenv or unsetenv below may invalidate the
    // pointer that getenv returned.
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedDataDirectory {
 public:
  ScopedDataDirectory() : root_(makeRoot()), env_("PELLIWAY_DIRECTORY", root_) {}
  ~ScopedDataDirectory() {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(root_, ignored);
  }
  ScopedDataDirectory(const ScopedDataDirectory&) = delete;
  ScopedDataDirectory& operator=(const ScopedDataDirectory&) = delete;

  // Without a trailing "/".
  const std::string& root() const { return root_; }

 private:
  static std::string makeRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pelliway-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  // Must stay declared before env_, which is initialised from it.
  std::string root_;
  ScopedEnv env_;
};

}  // namespace zem::testing_support
