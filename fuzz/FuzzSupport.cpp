/*
 * Ends the process when a check fails, and hands out paths in a scratch folder. The folder is a
 * function-local static, so a target that never asks for a path creates none.
 */
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

namespace tovrel::fuzz {
namespace {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = base / ("tovrel-fuzz-" + std::to_string(random()));
      std::error_code error;
      // A name already taken gives false without throwing, so the loop draws another number; after
      // 100 failures the constructor stops the process.
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate.string();
        return;
      }
    }
    Broken("cannot make a scratch folder under " + base.string());
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

void Broken(const std::string& what) {
  std::fprintf(stderr, "\n*** broken promise: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string ScratchFile(const std::string& name) {
  static ScratchFolder folder;
  return folder.path() + "/" + name;
}

}  // namespace tovrel::fuzz
