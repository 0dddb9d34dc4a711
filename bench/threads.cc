// Read throughput of 1, 2, 4 and 8 threads reading every page of one
// archive at once through Pakvol_PageAcquire, side by side in one run.
//
//   build/pakvol_bench_threads ?pages? ?rounds?
//
// Writes a scratch archive of `pages` zlib pages of 64 KiB (default 1500,
// about 94 MiB of page bytes, half of each page random), opens it read-only
// with page verification on and no cache, so that every read is a
// positioned read and a decode, and for each thread count has every thread
// read every page, in its own order, `rounds` times (default 3). Prints
// per count the decoded MiB/s of each round and their spread (lowest,
// median, highest), and the speed-up of the median over one thread. Checks
// every page's bytes; exits 1 on a wrong byte. The archive is removed at
// the end.

#include <tcl.h>
#include <unistd.h>

#undef Tcl_InitStubs  // the stub library's, as the units use

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "pages.h"
#include "pagesShared.h"

namespace {

const size_t kPageSize = 65536;

std::string PageBytes(int i) {
  std::string bytes(kPageSize, '\0');
  unsigned state = 2166136261u ^ static_cast<unsigned>(i);
  for (size_t k = 0; k < bytes.size(); k++) {
    state = state * 16777619u + 7;
    bytes[k] =
        (k / 64) % 2 ? static_cast<char>('a' + (k + i) % 26) : static_cast<char>(state >> 24);
  }
  return bytes;
}

Pakvol_Pages* Open(Tcl_Interp* interp, const std::string& path, int readOnly) {
  ObjRef name(Tcl_NewStringObj(path.c_str(), -1));
  Pakvol_PagesOptions options;
  Pakvol_PagesOptionsInit(&options);
  options.readOnly = readOnly;
  options.compression = 1;
  options.verify = 1;
  return Pakvol_PagesOpen(interp, name.get(), &options);
}

}  // namespace

int main(int argc, char** argv) {
  int pageCount = argc > 1 ? std::atoi(argv[1]) : 1500;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  Tcl_FindExecutable(argv[0]);
  Tcl_Interp* interp = Tcl_CreateInterp();
#if TCL_MAJOR_VERSION > 8
  const char* bound = Tcl_InitStubs(
      interp, "8.4-", (TCL_MAJOR_VERSION << 8) | (TCL_MINOR_VERSION << 16), TCL_STUB_MAGIC);
#else
  const char* bound = Tcl_InitStubs(interp, "8.4", 0);
#endif
  if (bound == nullptr) {
    std::fprintf(stderr, "cannot initialise the Tcl stubs table\n");
    return 2;
  }
  std::string path = "/tmp/pakvol-bench-threads-" + std::to_string(getpid());
  std::vector<std::string> expected;
  int status = 0;
  {
    Pakvol_Pages* writer = Open(interp, path, 0);
    if (writer == nullptr) {
      std::fprintf(stderr, "cannot create %s\n", path.c_str());
      return 2;
    }
    for (int i = 0; i < pageCount; i++) {
      expected.push_back(PageBytes(i));
      ObjRef data(Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(expected[i].data()),
                                      static_cast<int>(kPageSize)));
      if (Pakvol_PageAdd(writer, data.get()) != i) status = 2;
    }
    Pakvol_PagesClose(writer);
    Pakvol_PagesFini(writer);
  }
  Pakvol_Pages* pages = status == 0 ? Open(interp, path, 1) : nullptr;
  if (pages == nullptr) {
    unlink(path.c_str());
    std::fprintf(stderr, "cannot write or open %s\n", path.c_str());
    return 2;
  }
  std::printf("%d pages of %zu bytes (zlib), verification on, no cache; %d rounds\n", pageCount,
              kPageSize, rounds);
  std::printf("%-8s %-28s %-26s %s\n", "threads", "MiB/s per round", "low / median / high",
              "median vs 1");
  double single = 0;
  std::atomic<int> wrong(0);
  for (int threads : {1, 2, 4, 8}) {
    std::vector<double> speeds;
    for (int round = 0; round < rounds; round++) {
      auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
          for (int k = 0; k < pageCount; k++) {
            int i = (k + t * pageCount / threads) % pageCount;
            Pakvol_PageView view;
            Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
            if (!Pakvol_PageAcquire(pages, i, &view, &failure) ||
                view.length != static_cast<Tcl_Size>(kPageSize) ||
                std::char_traits<char>::compare(reinterpret_cast<const char*>(view.bytes),
                                                expected[i].data(), kPageSize) != 0) {
              wrong++;
            }
            Pakvol_PageViewRelease(&view);
            Pakvol_FailureClear(&failure);
          }
        });
      }
      for (std::thread& worker : workers) worker.join();
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      speeds.push_back(static_cast<double>(threads) * pageCount * kPageSize / 1048576.0 / seconds);
    }
    std::string each;
    for (double speed : speeds) each += std::to_string(static_cast<int>(speed)) + " ";
    std::vector<double> sorted = speeds;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    if (threads == 1) single = median;
    char spread[64];
    std::snprintf(spread, sizeof spread, "%.0f / %.0f / %.0f", sorted.front(), median,
                  sorted.back());
    std::printf("%-8d %-28s %-26s %.2fx\n", threads, each.c_str(), spread, median / single);
  }
  Pakvol_PagesClose(pages);
  Pakvol_PagesFini(pages);
  unlink(path.c_str());
  Tcl_DeleteInterp(interp);
  if (wrong.load() != 0) {
    std::printf("wrong bytes in %d reads\n", wrong.load());
    return 1;
  }
  return 0;
}
