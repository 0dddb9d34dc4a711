// The page cache: a move-to-front array of page numbers and decoded pages.

#include "pagesCache.h"

#include <cstring>

#include "common.h"

namespace {

void PakvolCacheMoveToFront(PakvolPageCache* cache, int slot) {
  if (slot <= 0) return;
  int number = cache->numbers[slot];
  Tcl_Obj* page = cache->pages[slot];
  Tcl_Size length = cache->lengths[slot];
  std::memmove(cache->numbers + 1, cache->numbers, sizeof(int) * slot);
  std::memmove(cache->pages + 1, cache->pages, sizeof(Tcl_Obj*) * slot);
  std::memmove(cache->lengths + 1, cache->lengths, sizeof(Tcl_Size) * slot);
  cache->numbers[0] = number;
  cache->pages[0] = page;
  cache->lengths[0] = length;
}

// Empties one slot.
void PakvolCacheClearSlot(PakvolPageCache* cache, int slot) {
  cache->bytes -= cache->lengths[slot];
  cache->lengths[slot] = 0;
  cache->numbers[slot] = -1;
  PakvolObjAssign(&cache->pages[slot], nullptr);
}

// Drops the least recently used pages, never the first, while the pages
// hold more bytes than the bound.
void PakvolCacheTrim(PakvolPageCache* cache) {
  if (cache->maxBytes <= 0) return;
  for (int slot = cache->size - 1; slot > 0 && cache->bytes > cache->maxBytes; slot--) {
    if (cache->pages[slot] != nullptr) PakvolCacheClearSlot(cache, slot);
  }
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
  cache->maxBytes = 0;
  cache->bytes = 0;
  for (int i = 0; i < PAKVOL_CACHE_SLOTS; i++) {
    cache->numbers[i] = -1;
    cache->pages[i] = nullptr;
    cache->lengths[i] = 0;
  }
}

void PakvolCacheSetMaxBytes(PakvolPageCache* cache, Tcl_WideInt maxBytes) {
  cache->maxBytes = maxBytes > 0 ? maxBytes : 0;
  PakvolCacheTrim(cache);
}

void PakvolCacheResize(PakvolPageCache* cache, int size) {
  if (size < 0) size = 0;
  if (size > PAKVOL_CACHE_SLOTS) size = PAKVOL_CACHE_SLOTS;
  for (int i = 0; i < PAKVOL_CACHE_SLOTS; i++) PakvolCacheClearSlot(cache, i);
  cache->bytes = 0;
  cache->size = size;
}

bool PakvolCacheHolds(const PakvolPageCache* cache, int number) {
  return PakvolCacheFind(cache, number) >= 0;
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
    PakvolCacheClearSlot(cache, slot);
    Tcl_Size length = 0;
    PakvolGetBytes(nullptr, page, &length);
    cache->numbers[slot] = number;
    cache->lengths[slot] = length;
    cache->bytes += length;
    PakvolObjAssign(&cache->pages[slot], page);
  }
  if (slot < 0) return page;
  PakvolCacheMoveToFront(cache, slot);
  PakvolCacheTrim(cache);
  return cache->pages[0];
}

void PakvolCacheDrop(PakvolPageCache* cache, int mask) {
  int kept = 0;
  for (int i = 0; i < cache->size; i++) {
    if (cache->pages[i] != nullptr && (cache->numbers[i] & mask)) {
      PakvolCacheClearSlot(cache, i);
      continue;
    }
    cache->numbers[kept] = cache->numbers[i];
    cache->pages[kept] = cache->pages[i];
    cache->lengths[kept] = cache->lengths[i];
    kept++;
  }
  for (int i = kept; i < cache->size; i++) {
    cache->numbers[i] = -1;
    cache->pages[i] = nullptr;
    cache->lengths[i] = 0;
  }
}
