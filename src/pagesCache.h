// The page cache of a pages object: decoded pages by page number, most
// recently used first, in at most PAKVOL_CACHE_SLOTS slots and, when a byte
// bound is set, in at most that many bytes of pages.
//
// This module owns the slots and one reference to each cached page. What a
// page number means (the aside bit included) and reading pages belong to the
// pages object (pages.h). Nothing here runs scripts.
//
// Ownership (in common.h's words): pages returned are borrowed from the
// cache; the next insert, drop or resize may free them.
#ifndef PAKVOL_PAGESCACHE_H_
#define PAKVOL_PAGESCACHE_H_

#include <tcl.h>

#include "common.h"

// Slots of every cache; a -cachesize above it is clamped to it.
#define PAKVOL_CACHE_SLOTS 256

struct PakvolPageCache {
  int size;  // slots in use, 0..PAKVOL_CACHE_SLOTS; 0 caches nothing
  int numbers[PAKVOL_CACHE_SLOTS];  // page number of each slot, -1 when empty
  Tcl_Obj* pages[PAKVOL_CACHE_SLOTS];  // one reference each, or NULL
  Tcl_Size lengths[PAKVOL_CACHE_SLOTS];  // bytes of each page, 0 when empty
  // At most this many bytes of pages are kept (0: no bound but the slots);
  // the page just inserted stays even when it alone is larger.
  Tcl_WideInt maxBytes;
  Tcl_WideInt bytes;  // of the pages held
};

// An empty cache of size 0.
void PakvolCacheInit(PakvolPageCache* cache);
// Drops every page and sets the size, clamped to 0..PAKVOL_CACHE_SLOTS.
void PakvolCacheResize(PakvolPageCache* cache, int size);
// Bounds the bytes of the pages kept (0: no bound), dropping the least
// recently used pages above it.
void PakvolCacheSetMaxBytes(PakvolPageCache* cache, Tcl_WideInt maxBytes);

// Whether page `number` is cached; its place stays.
bool PakvolCacheHolds(const PakvolPageCache* cache, int number);
// Page `number` moved to the front, or NULL when it is not cached. Borrowed.
Tcl_Obj* PakvolCacheLookup(PakvolPageCache* cache, int number);
// Puts `page` into the cache under `number` in place of the least recently
// used slot, unless the number is cached already, and returns the cached
// object (borrowed), or `page` itself when the cache has size 0.
Tcl_Obj* PakvolCacheInsert(PakvolPageCache* cache, int number, Tcl_Obj* page);
// Drops the pages whose numbers have any bit of `mask` set; the others keep
// their order.
void PakvolCacheDrop(PakvolPageCache* cache, int mask);

#endif  // PAKVOL_PAGESCACHE_H_
