// A fresh data-file directory for one test, with helpers to read what landed there.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "HardcodedGameStuff.h"

namespace datafiles_test {

class DataDirectory {
 public:
  DataDirectory() : root_(makeRoot()), scoped_(root_ + "/cache/data/") {
    std::filesystem::create_directories(root_ + "/cache/data");
  }
  ~DataDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  DataDirectory(const DataDirectory&) = delete;
  DataDirectory& operator=(const DataDirectory&) = delete;

  std::string path(const std::string& name) const { return root_ + "/cache/data/" + name; }
  // The whole file as written, or nothing when it is missing.
  std::optional<std::string> file(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  void removeDirectory() const { std::filesystem::remove_all(root_ + "/cache"); }

 private:
  static std::string makeRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pelliway-datafiles-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  std::string root_;
  pelliway::ScopedDataFilesDirectory scoped_;
};

}  // namespace datafiles_test
