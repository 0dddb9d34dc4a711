#include "http.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "unit_support.h"

namespace {

struct RangeCase {
  const char* value;
  bool ok;
  Tcl_WideInt first, last, total;
};

const RangeCase kRangeCases[] = {
    {"bytes 0-99/1000", true, 0, 99, 1000},
    {"bytes 900-999/1000\r\n", true, 900, 999, 1000},
    {"Bytes 5-5/*", true, 5, 5, -1},
    {"bytes */0", true, -1, -1, 0},
    {"bytes */*", false, -1, -1, -1},
    {"bytes 10-9/100", false, 10, 9, -1},     // last before first
    {"bytes 0-100/100", false, 0, 100, 100},  // past the end
    {"bytes 0-99", false, 0, 99, -1},
    {"items 0-99/100", false, -1, -1, -1},
    {"bytes -1-99/100", false, -1, -1, -1},
    {"bytes 0-99/100 junk", false, 0, 99, 100},
    {"", false, -1, -1, -1},
};

TEST(Http, ParseContentRange) {
  for (const RangeCase& c : kRangeCases) {
    Tcl_WideInt first = 0, last = 0, total = 0;
    bool ok = PakvolHttpParseContentRange(c.value, &first, &last, &total);
    EXPECT_EQ(ok, c.ok) << c.value;
    if (ok) {
      EXPECT_EQ(first, c.first) << c.value;
      EXPECT_EQ(last, c.last) << c.value;
      EXPECT_EQ(total, c.total) << c.value;
    }
  }
}

struct AddressCase {
  const char* address;
  const char* safe;
};

const AddressCase kAddressCases[] = {
    {"https://host/a.pkv", "https://host/a.pkv"},
    {"https://user:secret@host:8443/a.pkv", "https://host:8443/a.pkv"},
    {"https://host/a.pkv?X-Amz-Signature=abc&x=1", "https://host/a.pkv"},
    {"http://host/a.pkv#part", "http://host/a.pkv"},
    {"http://a@b@host?q", "http://host"},
    {"s3://bucket/dir/a.pkv", "s3://bucket/dir/a.pkv"},
    {"no scheme?q", "no scheme"},
};

TEST(Http, SafeAddressDropsCredentialsAndQuery) {
  for (const AddressCase& c : kAddressCases) {
    char out[128];
    PakvolHttpSafeAddress(c.address, out, sizeof(out));
    EXPECT_STREQ(out, c.safe) << c.address;
  }
  char tiny[8];
  PakvolHttpSafeAddress("https://host/a.pkv", tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, "https:/");
}

TEST(Http, FailureCodeNamesStatusOrReason) {
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  Pakvol_FailureSet(&failure, PAKVOL_REASON_HTTP, PAKVOL_NO_PAGE);
  failure.errnum = 503;
  ObjRef code(Pakvol_FailureCode(&failure));
  EXPECT_STREQ(Tcl_GetString(code.get()), "PAKVOL HTTP 503");
  char text[128];
  PakvolHttpDescribe(&failure, text, sizeof(text));
  EXPECT_STREQ(text, "HTTP status 503");
  Pakvol_FailureSetDetail(&failure, PAKVOL_REASON_HTTP, "CHANGED");
  code = ObjRef(Pakvol_FailureCode(&failure));
  EXPECT_STREQ(Tcl_GetString(code.get()), "PAKVOL HTTP CHANGED");
  Pakvol_FailureClear(&failure);
}

std::string ReadLocal(const char* path) {
  std::string bytes;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return bytes;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

// Needs a server: tests/httpSource.test runs it with PAKVOL_TEST_HTTP_URL
// (an address that serves ranges) and PAKVOL_TEST_HTTP_FILE (its bytes).
TEST(HttpSourceServer, SharedByThreads) {
  const char* url = std::getenv("PAKVOL_TEST_HTTP_URL");
  const char* file = std::getenv("PAKVOL_TEST_HTTP_FILE");
  if (url == nullptr || file == nullptr) GTEST_SKIP() << "no server given";
  std::string local = ReadLocal(file);
  ASSERT_FALSE(local.empty());
  PakvolHttpOptions options;
  PakvolHttpOptionsInit(&options);
  options.cacheSize = 256 * 1024;  // small: blocks are evicted while others read
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  PakvolSource* source = PakvolSourceOpenHttp(url, &options, &failure);
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(source->ops->size(source, &failure), static_cast<Tcl_WideInt>(local.size()));
  const int kThreads = 8;
  std::vector<int> mismatches(kThreads, 0), errors(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      unsigned seed = 1234u + static_cast<unsigned>(t);
      std::vector<unsigned char> buffer(70000);
      Pakvol_Failure mine = PAKVOL_FAILURE_INIT;
      for (int i = 0; i < 150; ++i) {
        size_t offset = rand_r(&seed) % local.size();
        // Half the threads read on from where they were, half anywhere.
        size_t n = 1 + rand_r(&seed) % buffer.size();
        if (t % 2 == 0) offset = (static_cast<size_t>(i) * 20000 + t * 100000) % local.size();
        Tcl_WideInt got =
            source->ops->readAt(source, static_cast<Tcl_WideInt>(offset), buffer.data(), n, &mine);
        size_t want = n < local.size() - offset ? n : local.size() - offset;
        if (got < 0) {
          ++errors[t];
        } else if (static_cast<size_t>(got) != want ||
                   local.compare(offset, want, reinterpret_cast<char*>(buffer.data()), want) != 0) {
          ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  PakvolHttpStats stats;
  PakvolHttpGetStats(source, &stats);
  PakvolSourceClose(source);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_EQ(errors[t], 0) << "thread " << t;
  }
  EXPECT_GT(stats.requests, 1);
  EXPECT_LE(stats.cached, 256 * 1024);
}

}  // namespace
