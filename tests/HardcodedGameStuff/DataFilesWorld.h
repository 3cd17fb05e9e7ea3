// A fresh data-file directory for one test, with helpers to read what landed there.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "HardcodedGameStuff.h"
#include "Zem/Core/Env.h"
#include "fixtures/TemporaryDirectory.h"

namespace pelliway::testing_support {

class DataDirectory {
 public:
  DataDirectory() : scoped_(&zem::Env::dataFilesDirectory, root() + "/cache/data/") {
    std::filesystem::create_directories(root() + "/cache/data");
  }

  std::string path(const std::string& name) const { return root() + "/cache/data/" + name; }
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
  void removeDirectory() const { std::filesystem::remove_all(root() + "/cache"); }

 private:
  const std::string& root() const { return dir_.path(); }

  fixtures::TemporaryDirectory dir_{"datafiles"};
  zem::ScopedEnvOverride scoped_;
};

}  // namespace pelliway::testing_support
