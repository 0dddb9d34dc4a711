// Units of the page cache: order of use, eviction, dropping by number bits,
// resizing and the references it holds.

#include "pagesCache.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include "common.h"

namespace {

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
  EXPECT_EQ(PakvolCacheInsert(&cache, 2, other.get()), cached);
  EXPECT_EQ(other.get()->refCount, 1);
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
  } kCases[] = {{-5, 0}, {0, 0}, {7, 7}, {PAKVOL_CACHE_SLOTS, PAKVOL_CACHE_SLOTS},
                {PAKVOL_CACHE_SLOTS + 1, PAKVOL_CACHE_SLOTS}};
  PakvolPageCache cache;
  PakvolCacheInit(&cache);
  for (const auto& c : kCases) {
    ObjRef page(NewPage(1));
    PakvolCacheResize(&cache, 1);
    PakvolCacheInsert(&cache, 1, page.get());
    PakvolCacheResize(&cache, c.asked);
    EXPECT_EQ(cache.size, c.size) << c.asked;
    EXPECT_EQ(page.get()->refCount, 1) << c.asked;
    EXPECT_EQ(PakvolCacheLookup(&cache, 1), nullptr) << c.asked;
  }
}

}  // namespace
