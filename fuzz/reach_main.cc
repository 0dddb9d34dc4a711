// The reach driver: a fuzz target built without libFuzzer, run by the test
// suite as `fuzz_reach_TARGET FILE|FOLDER...`. Every input named (or held by
// a folder named) goes through LLVMFuzzerTestOneInput once; the run fails
// when none got to the target's deepest check, i.e. called `fuzzReached`, so
// a target that stops testing what it claims fails the suite.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool RunFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> data;
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
  fclose(f);
  size_t before = FuzzReachedCount();
  LLVMFuzzerTestOneInput(data.data(), data.size());
  printf("%s: %s\n", path.c_str(), FuzzReachedCount() > before ? "reached" : "not reached");
  return true;
}

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
      DIR* dir = opendir(argv[i]);
      std::vector<std::string> names;
      while (dir != nullptr) {
        struct dirent* e = readdir(dir);
        if (e == nullptr) break;
        if (e->d_name[0] != '.') names.push_back(std::string(argv[i]) + "/" + e->d_name);
      }
      if (dir != nullptr) closedir(dir);
      std::sort(names.begin(), names.end());
      files.insert(files.end(), names.begin(), names.end());
    } else {
      files.push_back(argv[i]);
    }
  }
  for (const std::string& path : files) {
    if (!RunFile(path)) {
      fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
  }
  if (FuzzReachedCount() == 0) {
    fprintf(stderr, "no input of %zu reached the target's deepest check\n", files.size());
    return 1;
  }
  return 0;
}
