// The page cache: a move-to-front array of page numbers and decoded pages.

#include "pagesCache.h"

#include <cstring>

#include "common.h"

namespace {

void PakvolCacheMoveToFront(PakvolPageCache* cache, int slot) {
  if (slot <= 0) return;
  int number = cache->numbers[slot];
  Tcl_Obj* page = cache->pages[slot];
  std::memmove(cache->numbers + 1, cache->numbers, sizeof(int) * slot);
  std::memmove(cache->pages + 1, cache->pages, sizeof(Tcl_Obj*) * slot);
  cache->numbers[0] = number;
  cache->pages[0] = page;
}

// The slot holding page `number`, or -1.
int PakvolCacheFind(const PakvolPageCache* cache, int number) {
  for (int i = 0; i < cache->size; i++) {
    if (cache->numbers[i] == number && cache->pages[i] != nullptr) return i;
  }
  return -1;
}

}  // namespace

void PakvolCacheInit(PakvolPageCache* cache) {
  cache->size = 0;
  for (int i = 0; i < PAKVOL_CACHE_SLOTS; i++) {
    cache->numbers[i] = -1;
    cache->pages[i] = nullptr;
  }
}

void PakvolCacheResize(PakvolPageCache* cache, int size) {
  if (size < 0) size = 0;
  if (size > PAKVOL_CACHE_SLOTS) size = PAKVOL_CACHE_SLOTS;
  for (int i = 0; i < PAKVOL_CACHE_SLOTS; i++) {
    cache->numbers[i] = -1;
    PakvolObjAssign(&cache->pages[i], nullptr);
  }
  cache->size = size;
}

Tcl_Obj* PakvolCacheLookup(PakvolPageCache* cache, int number) {
  int slot = PakvolCacheFind(cache, number);
  if (slot < 0) return nullptr;
  PakvolCacheMoveToFront(cache, slot);
  return cache->pages[0];
}

Tcl_Obj* PakvolCacheInsert(PakvolPageCache* cache, int number, Tcl_Obj* page) {
  int slot = PakvolCacheFind(cache, number);
  if (slot < 0 && cache->size > 0) {
    slot = cache->size - 1;  // the least recently used, or still empty
    cache->numbers[slot] = number;
    PakvolObjAssign(&cache->pages[slot], page);
  }
  if (slot < 0) return page;
  PakvolCacheMoveToFront(cache, slot);
  return cache->pages[0];
}

void PakvolCacheDrop(PakvolPageCache* cache, int mask) {
  int kept = 0;
  for (int i = 0; i < cache->size; i++) {
    if (cache->pages[i] != nullptr && (cache->numbers[i] & mask)) {
      PakvolObjAssign(&cache->pages[i], nullptr);
      continue;
    }
    cache->numbers[kept] = cache->numbers[i];
    cache->pages[kept] = cache->pages[i];
    kept++;
  }
  for (int i = kept; i < cache->size; i++) {
    cache->numbers[i] = -1;
    cache->pages[i] = nullptr;
  }
}
