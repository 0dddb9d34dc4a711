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
//
// Beside it, the plain buffers of pages read from any thread and their
// cache, under a mutex of its own (below). Nothing there touches a Tcl
// object but the copy PakvolSharedLookupObj makes for its caller.
#ifndef PAKVOL_PAGESCACHE_H_
#define PAKVOL_PAGESCACHE_H_

#include <tcl.h>

#include <atomic>
#include <cstddef>

#include "common.h"

// Slots of every cache; a -cachesize above it is clamped to it.
#define PAKVOL_CACHE_SLOTS 256

struct PakvolPageCache {
  int size;                              // slots in use, 0..PAKVOL_CACHE_SLOTS; 0 caches nothing
  int numbers[PAKVOL_CACHE_SLOTS];       // page number of each slot, -1 when empty
  Tcl_Obj* pages[PAKVOL_CACHE_SLOTS];    // one reference each, or NULL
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

// A decoded page as a plain buffer that any thread may hold: a reference
// count (atomic), the length and the bytes, in one block of the extension's
// allocator. New ones carry one reference; the last release frees them.
struct PakvolPageBuffer {
  std::atomic<int> refs;
  size_t length;
  size_t capacity;
  unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};

PakvolPageBuffer* PakvolBufferNew(size_t capacity);
void PakvolBufferRelease(PakvolPageBuffer* buffer);
// A sink's reserve (pagesCodec.h) whose context is a PakvolPageBuffer**: grows
// the buffer in place. REQUIRES: nothing else holds the buffer yet.
unsigned char* PakvolBufferReserve(void* context, size_t capacity);

// The shared cache of one pages object, which reads of any thread use
// (pagesShared.h): like the cache above, at most `slots` pages and, with a byte bound, at most that
// many bytes, least recently used out first.
struct PakvolSharedCache {
  Tcl_Mutex mutex;
  int slots;
  Tcl_WideInt maxBytes;
  Tcl_WideInt bytes;
  Tcl_WideUInt clock;
  int numbers[256];
  Tcl_WideUInt used[256];
  PakvolPageBuffer* buffers[256];
};

void PakvolSharedInit(PakvolSharedCache* cache);
// Drops every buffer the cache holds (views keep theirs) and frees the mutex.
void PakvolSharedFree(PakvolSharedCache* cache);
// Sets the bounds (slots clamped to 0..256; bytes 0 for none), dropping
// what no longer fits.
void PakvolSharedResize(PakvolSharedCache* cache, int slots, Tcl_WideInt maxBytes);
// A copy of cached page `number` as a new byte array (count 0), or NULL.
Tcl_Obj* PakvolSharedLookupObj(PakvolSharedCache* cache, int number);
// The cached buffer of page `number` with a reference for the caller, or NULL.
PakvolPageBuffer* PakvolSharedLookup(PakvolSharedCache* cache, int number);
// Caches `buffer` (the caller's reference stays the caller's) as page
// `number`, unless another thread cached that page first: the buffer to use,
// with a reference for the caller (the given one released when it is not).
PakvolPageBuffer* PakvolSharedInsert(PakvolSharedCache* cache, int number,
                                     PakvolPageBuffer* buffer);

#endif  // PAKVOL_PAGESCACHE_H_
