// Replacing a cache file whole: readers never see a part, failures leave the old file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "DataFilesWorld.h"
#include "HardcodedGameStuff/CacheFiles.h"
#include "Zem/Core/Errors.h"

namespace pelliway {
namespace {

// Counts the names directly in the directory without descending, so a temporary file left beside
// the cache file would raise the count.
size_t entries(const std::string& directory) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}

TEST(CacheFiles, WritesExactlyTheTextAndReadsItBack) {
  testing_support::DataDirectory dir;
  EXPECT_EQ(read_cache_file("recipes"), std::nullopt);
  replace_cache_file("recipes", "[]");
  EXPECT_EQ(dir.file("recipes"), "[]");
  // The length 4 is given because the text holds a zero byte; built from the bare literal it would
  // end after "a".
  replace_cache_file("recipes", std::string("a\0b\xFF", 4));
  EXPECT_EQ(read_cache_file("recipes"), std::string("a\0b\xFF", 4));
  replace_cache_file("recipes", "");
  EXPECT_EQ(read_cache_file("recipes"), "");
  EXPECT_EQ(entries(dir.path("")), 1u);
}

TEST(CacheFiles, AFailedReplacementLeavesTheOldFileAndNoTemporaryFile) {
  testing_support::DataDirectory dir;
  // A directory that is not empty stands where the file should go, so the new text cannot take its
  // name.
  std::filesystem::create_directories(dir.path("items/inside"));
  EXPECT_THROW(replace_cache_file("items", "new"), zem::IoError);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("items")));
  EXPECT_EQ(entries(dir.path("")), 1u);
  // Something that exists but cannot be read as a file throws; only a missing file gives nothing.
  EXPECT_THROW(read_cache_file("items"), zem::IoError);
  dir.removeDirectory();
  EXPECT_THROW(replace_cache_file("semirares", "[]"), zem::IoError);
}

TEST(CacheFiles, AReaderSeesTheOldTextOrTheNewNeverAPart) {
  testing_support::DataDirectory dir;
  const std::string small = "[\"" + std::string(10, 'a') + "\"]";
  const std::string large = "[\"" + std::string(300000, 'b') + "\"]";
  replace_cache_file("semirares", small);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::optional<std::string> text = read_cache_file("semirares");
      // A missing file counts as torn too, so a replacement may not remove the old file before the
      // new one is in place.
      if (!text || (*text != small && *text != large)) ++torn;
    }
  });
  // Even rounds write the 300004-byte text and odd rounds the 14-byte one, so every round changes
  // the size under the reader.
  for (int i = 0; i < 40; ++i) replace_cache_file("semirares", i % 2 ? small : large);
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(entries(dir.path("")), 1u);
}

}  // namespace
}  // namespace pelliway
