// Units of the mount's store: reads of committed pages run without the
// mount's lock, byte-exact, and the store does not close under a read; the
// workers that decode pages ahead of its readers.

#include "mountStore.h"

#include "mountAhead.h"

#include <gtest/gtest.h>
#include <tcl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "common.h"
#include "pages.h"
#include "pagesCache.h"
#include "unit_support.h"

namespace {

// How long a thread may take over what should not wait at all before the
// test calls it stuck: a bound on a hang, not a measure of speed.
const auto kStuck = std::chrono::seconds(30);

// The bytes of page i.
std::string PageBytes(int i) {
  std::string bytes(2000 + (i * 53) % 3000, '\0');
  unsigned state = 2166136261u ^ static_cast<unsigned>(i);
  for (size_t k = 0; k < bytes.size(); k++) {
    state = state * 16777619u + 11;
    bytes[k] = k % 4 == 0 ? static_cast<char>('A' + i % 26) : static_cast<char>(state >> 24);
  }
  return bytes;
}

// A store over a new archive of `count` zlib pages, removed at the end.
class StoreFixture {
 public:
  explicit StoreFixture(int count) {
    static int seq = 0;
    path_ = "/tmp/pakvol-mountStore_test-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
    Unlink();
    ObjRef name(Tcl_NewStringObj(path_.c_str(), -1));
    Pakvol_PagesOptions options;
    Pakvol_PagesOptionsInit(&options);
    options.compression = 1;
    options.cacheSize = 16;
    options.verify = 1;
    Pakvol_Pages* pages = Pakvol_PagesOpen(PakvolUnitInterp(), name.get(), &options);
    if (pages == nullptr) return;
    for (int i = 0; i < count; i++) {
      std::string bytes = PageBytes(i);
      ObjRef obj(Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size())));
      if (Pakvol_PageAdd(pages, obj.get()) != i) return;
    }
    PakvolStoreInit(&store, pages, name.get(), 65536, 0, 1);
    ready = true;
  }
  ~StoreFixture() {
    if (ready) PakvolStoreFini(&store, nullptr, false);
    Unlink();
  }
  PakvolMountStore store;
  bool ready = false;

 private:
  void Unlink() {
    unlink(path_.c_str());
    unlink((path_ + "-journal").c_str());
  }
  std::string path_;
};

// Pieces of pages read at once, from another thread, while this one holds
// the mount's lock: every byte as stored.
TEST(MountStore, CommittedPagesAreReadWithoutTheLock) {
  const int count = 12;
  StoreFixture f(count);
  ASSERT_TRUE(f.ready);
  std::string out[count];
  PakvolReadPlan plan;
  for (int i = 0; i < count; i++) {
    int size = static_cast<int>(PageBytes(i).size()) - 3 * i;
    out[i].assign(static_cast<size_t>(size), '\0');
    plan.Add(i, 3 * i, size, reinterpret_cast<unsigned char*>(&out[i][0]));
  }
  PakvolStoreLock(&f.store);
  PakvolStoreBeginRead(&f.store);
  std::atomic<bool> done(false);
  int err = -1;
  std::thread reader([&] {
    err = PakvolStoreReadPlan(&f.store, &plan);
    PakvolStoreEndRead(&f.store);
    done.store(true);
  });
  auto start = std::chrono::steady_clock::now();
  while (!done.load() && std::chrono::steady_clock::now() - start < kStuck) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool finishedUnderLock = done.load();
  PakvolStoreUnlock(&f.store);
  reader.join();
  plan.Free();
  EXPECT_TRUE(finishedUnderLock) << "the read waited for the mount's lock";
  EXPECT_EQ(err, 0);
  for (int i = 0; i < count; i++) EXPECT_EQ(out[i], PageBytes(i).substr(3 * i)) << "page " << i;
}

// What no page holds is EIO, as PakvolStoreRead says, whichever way it is
// read.
TEST(MountStore, PiecesOutsideThePagesFail) {
  StoreFixture f(2);
  ASSERT_TRUE(f.ready);
  int size0 = static_cast<int>(PageBytes(0).size());
  struct Case {
    int page, offset, size, expected;
  } cases[] = {
      {0, 0, size0, 0},          // all of page 0
      {0, size0 - 1, 1, 0},      // its last byte
      {0, size0 - 1, 2, EIO},    // past its end
      {0, -1, 4, EIO},           // before its start
      {7, 0, 4, EIO},            // no such page
      {1, 0, 0, 0},              // nothing asked
  };
  for (const Case& c : cases) {
    std::string out(static_cast<size_t>(c.size > 0 ? c.size : 1), '\0');
    PakvolReadPlan plan;
    plan.Add(c.page, c.offset, c.size, reinterpret_cast<unsigned char*>(&out[0]));
    PakvolStoreLock(&f.store);
    PakvolStoreBeginRead(&f.store);
    PakvolStoreUnlock(&f.store);
    int err = PakvolStoreReadPlan(&f.store, &plan);
    PakvolStoreEndRead(&f.store);
    plan.Free();
    EXPECT_EQ(err, c.expected) << "page " << c.page << " at " << c.offset << " size " << c.size;
  }
}

// The store waits, before it closes, for a read begun under its lock.
TEST(MountStore, AwaitingReadsWaitsForTheirEnd) {
  StoreFixture f(1);
  ASSERT_TRUE(f.ready);
  PakvolStoreLock(&f.store);
  PakvolStoreBeginRead(&f.store);
  PakvolStoreUnlock(&f.store);
  std::atomic<bool> awaited(false);
  std::thread closer([&] {
    PakvolStoreLock(&f.store);
    PakvolStoreAwaitReads(&f.store);
    awaited.store(true);
    PakvolStoreUnlock(&f.store);
  });
  // The closer has the lock and waits (a closer that did not wait would
  // have set the flag by now).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(awaited.load());
  std::string out(PageBytes(0).size(), '\0');
  PakvolReadPlan plan;
  plan.Add(0, 0, static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(&out[0]));
  EXPECT_EQ(PakvolStoreReadPlan(&f.store, &plan), 0);
  plan.Free();
  EXPECT_EQ(out, PageBytes(0));
  PakvolStoreEndRead(&f.store);
  closer.join();
  EXPECT_TRUE(awaited.load());
}

// The shared cache's copy of page `number`, or "" when it holds none.
std::string Shared(Pakvol_Pages* pages, int number) {
  PakvolPageBuffer* held = PakvolSharedLookup(&pages->shared, number);
  if (held == nullptr) return "";
  std::string bytes(reinterpret_cast<const char*>(held->Bytes()), held->length);
  PakvolBufferRelease(held);
  return bytes;
}

// Pages asked for are decoded, checked and put into the shared cache by the
// workers, whatever their number; a page that is not there is passed over.
TEST(MountAhead, AskedPagesReachTheSharedCache) {
  const int count = 10;
  StoreFixture f(count);
  ASSERT_TRUE(f.ready);
  EXPECT_EQ(PakvolAheadCreate(f.store.pages, 0), nullptr);
  for (int threads : {1, 3, 9}) {
    // Each round on a cache emptied of the last one's pages.
    Pakvol_PagesSetCacheSize(f.store.pages, 0);
    Pakvol_PagesSetCacheSize(f.store.pages, 16);
    PakvolAhead* ahead = PakvolAheadCreate(f.store.pages, threads);
    ASSERT_NE(ahead, nullptr);
    for (int i = count - 1; i >= 0; i--) PakvolAheadAsk(ahead, i);
    PakvolAheadAsk(ahead, 4);      // once more while asked
    PakvolAheadAsk(ahead, count);  // no such page
    int held = 0;
    auto start = std::chrono::steady_clock::now();
    while (held < count && std::chrono::steady_clock::now() - start < kStuck) {
      held = 0;
      for (int i = 0; i < count; i++) held += Shared(f.store.pages, i).empty() ? 0 : 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PakvolAheadFree(ahead);
    EXPECT_EQ(held, count) << threads << " threads";
    for (int i = 0; i < count; i++) EXPECT_EQ(Shared(f.store.pages, i), PageBytes(i)) << "page " << i;
    EXPECT_EQ(Shared(f.store.pages, count), "");
  }
}

// Stopping with pages still queued drops them and joins the workers; the
// store reads on.
TEST(MountAhead, StoppingDropsWhatIsQueued) {
  StoreFixture f(20);
  ASSERT_TRUE(f.ready);
  PakvolAhead* ahead = PakvolAheadCreate(f.store.pages, 1);
  ASSERT_NE(ahead, nullptr);
  for (int i = 0; i < 20; i++) PakvolAheadAsk(ahead, i);
  PakvolAheadFree(ahead);
  std::string out(PageBytes(19).size(), '\0');
  PakvolReadPlan plan;
  plan.Add(19, 0, static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(&out[0]));
  PakvolStoreLock(&f.store);
  PakvolStoreBeginRead(&f.store);
  PakvolStoreUnlock(&f.store);
  EXPECT_EQ(PakvolStoreReadPlan(&f.store, &plan), 0);
  PakvolStoreEndRead(&f.store);
  plan.Free();
  EXPECT_EQ(out, PageBytes(19));
}

}  // namespace
