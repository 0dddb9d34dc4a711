// Units of the page cache: order of use, eviction, dropping by number bits,
// resizing and the references it holds.

#include "pagesCache.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include "common.h"

namespace {

// The new object has no reference yet, so one passed straight to an insert belongs to the cache
// alone. Tests that look at an object afterwards wrap it in ObjRef, which holds a reference of
// their own.
Tcl_Obj* NewPage(int k) { return Tcl_NewIntObj(k); }

TEST(PagesCache, SizeZeroCachesNothing) {
  PakvolPageCache cache;
  PakvolCacheInit(&cache);
  ObjRef page(NewPage(1));
  EXPECT_EQ(PakvolCacheInsert(&cache, 1, page.get()), page.get());
  EXPECT_EQ(page.get()->refCount, 1);  // no reference taken
  EXPECT_EQ(PakvolCacheLookup(&cache, 1), nullptr);
}

TEST(PagesCache, LeastRecentlyUsedGoesFirst) {
  PakvolPageCache cache;
  PakvolCacheInit(&cache);
  PakvolCacheResize(&cache, 3);
  for (int k = 0; k < 3; k++) PakvolCacheInsert(&cache, k, NewPage(k));
  ASSERT_NE(PakvolCacheLookup(&cache, 0), nullptr);  // order now 0 2 1
  PakvolCacheInsert(&cache, 3, NewPage(3));          // evicts 1
  EXPECT_EQ(PakvolCacheLookup(&cache, 1), nullptr);
  for (int k : {0, 2, 3}) EXPECT_NE(PakvolCacheLookup(&cache, k), nullptr) << k;
  // A number already cached keeps its cached object.
  ObjRef other(NewPage(99));
  Tcl_Obj* cached = PakvolCacheLookup(&cache, 2);
  // The insert returns the object to go on with, here the cached one. The count of 1 below shows
  // that the rejected object gained no reference.
  EXPECT_EQ(PakvolCacheInsert(&cache, 2, other.get()), cached);
  EXPECT_EQ(other.get()->refCount, 1);
  // Resizing to 0 gives back the references still held before the cache goes out of scope.
  PakvolCacheResize(&cache, 0);
}

TEST(PagesCache, DropKeepsTheOrderOfTheRest) {
  const int kBit = 0x10000000;
  PakvolPageCache cache;
  PakvolCacheInit(&cache);
  PakvolCacheResize(&cache, 4);
  ObjRef dropped(NewPage(5));
  PakvolCacheInsert(&cache, 1, NewPage(1));
  PakvolCacheInsert(&cache, kBit | 2, dropped.get());
  PakvolCacheInsert(&cache, 3, NewPage(3));
  EXPECT_EQ(dropped.get()->refCount, 2);
  PakvolCacheDrop(&cache, kBit);
  EXPECT_EQ(dropped.get()->refCount, 1);  // the cache let its reference go
  EXPECT_EQ(PakvolCacheLookup(&cache, kBit | 2), nullptr);
  // The order was 3, kBit|2, 1. Dropping the middle entry moves 1 up and marks the freed place
  // with -1.
  EXPECT_EQ(cache.numbers[0], 3);
  EXPECT_EQ(cache.numbers[1], 1);
  EXPECT_EQ(cache.numbers[2], -1);
  // Two free slots now: two inserts evict nothing.
  PakvolCacheInsert(&cache, 4, NewPage(4));
  PakvolCacheInsert(&cache, 5, NewPage(5));
  for (int k : {1, 3, 4, 5}) EXPECT_NE(PakvolCacheLookup(&cache, k), nullptr) << k;
  PakvolCacheResize(&cache, 0);
}

TEST(PagesCache, ResizeClampsAndEmpties) {
  const struct {
    int asked, size;
  } kCases[] = {{-5, 0},
                {0, 0},
                {7, 7},
                {PAKVOL_CACHE_SLOTS, PAKVOL_CACHE_SLOTS},
                {PAKVOL_CACHE_SLOTS + 1, PAKVOL_CACHE_SLOTS}};
  PakvolPageCache cache;
  PakvolCacheInit(&cache);
  for (const auto& c : kCases) {
    ObjRef page(NewPage(1));
    // Each round starts with one cached page, so the second resize must empty the cache even when
    // it grows, as from 1 to 7.
    PakvolCacheResize(&cache, 1);
    PakvolCacheInsert(&cache, 1, page.get());
    PakvolCacheResize(&cache, c.asked);
    EXPECT_EQ(cache.size, c.size) << c.asked;
    EXPECT_EQ(page.get()->refCount, 1) << c.asked;
    EXPECT_EQ(PakvolCacheLookup(&cache, 1), nullptr) << c.asked;
  }
}

// Null data leaves the content unset; only the length matters to these tests.
Tcl_Obj* NewBytes(int n) { return Tcl_NewByteArrayObj(nullptr, n); }

TEST(PagesCache, ByteBoundDropsTheLeastRecentlyUsed) {
  PakvolPageCache cache;
  PakvolCacheInit(&cache);
  PakvolCacheResize(&cache, 8);
  // Four pages at most meet eight slots, so evictions here come from the byte bound alone.
  PakvolCacheSetMaxBytes(&cache, 450);
  PakvolCacheInsert(&cache, 0, NewBytes(100));
  PakvolCacheInsert(&cache, 1, NewBytes(200));
  EXPECT_EQ(cache.bytes, 300);
  ASSERT_NE(PakvolCacheLookup(&cache, 0), nullptr);  // order now 0 1
  PakvolCacheInsert(&cache, 2, NewBytes(300));       // 600: 1 goes, then 400
  EXPECT_EQ(cache.bytes, 400);
  EXPECT_EQ(PakvolCacheLookup(&cache, 1), nullptr);
  EXPECT_NE(PakvolCacheLookup(&cache, 0), nullptr);
  EXPECT_NE(PakvolCacheLookup(&cache, 2), nullptr);
  // A page above the bound alone stays, as the only one.
  PakvolCacheInsert(&cache, 3, NewBytes(1000));
  // The sum was 1400. Dropping 0 leaves 1300 and dropping 2 leaves 1000, still above 450, but the
  // newest page is kept.
  EXPECT_EQ(cache.bytes, 1000);
  EXPECT_NE(PakvolCacheLookup(&cache, 3), nullptr);
  for (int k : {0, 2}) EXPECT_EQ(PakvolCacheLookup(&cache, k), nullptr) << k;
  // Lowering the bound trims at once; dropping and resizing keep the count.
  PakvolCacheSetMaxBytes(&cache, 0);
  PakvolCacheInsert(&cache, 4 | 0x10000000, NewBytes(50));
  PakvolCacheInsert(&cache, 5, NewBytes(60));
  // A bound of 0 means no bound: 1000 + 50 + 60 all stay.
  EXPECT_EQ(cache.bytes, 1110);
  PakvolCacheSetMaxBytes(&cache, 100);
  // The oldest page goes first, leaving 110, which is still above 100, so the page of 50 bytes
  // goes too.
  EXPECT_EQ(cache.bytes, 60);
  PakvolCacheSetMaxBytes(&cache, 0);
  PakvolCacheInsert(&cache, 6 | 0x10000000, NewBytes(70));
  PakvolCacheDrop(&cache, 0x10000000);
  EXPECT_EQ(cache.bytes, 60);
  EXPECT_NE(PakvolCacheLookup(&cache, 5), nullptr);
  PakvolCacheResize(&cache, 4);
  EXPECT_EQ(cache.bytes, 0);
  PakvolCacheResize(&cache, 0);
}

}  // namespace
