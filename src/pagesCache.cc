// The page cache: a move-to-front array of page numbers and decoded pages.

#include "pagesCache.h"

#include <climits>
#include <cstring>
#include <new>

#include "common.h"

namespace {

// Keeps decoded pages in two kinds of cache, each bounded by a slot count and an optional byte
// total. The first orders its slots by position: a hit or an insert moves the slot to index 0, so
// eviction works back from the tail. The second hands reference-counted buffers to several
// threads; its slots stay put and a rising clock stamps each use, so eviction looks for the lowest
// stamp. Both search linearly and keep a running byte total that must change together with the
// slots. Either cache needs its init call before a resize gives it slots.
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
  // With a bound of 100 and lengths 80, 50, 40 the total is 170; clearing slot 2 leaves 130,
  // clearing slot 1 leaves 80, and the loop stops.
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

// Must equal the length of the arrays in PakvolSharedCache, since init and resize walk that many
// entries.
const int kSharedSlots = 256;

// The slot of cached page `number`, or -1. REQUIRES: the cache's mutex.
int PakvolSharedFind(PakvolSharedCache* cache, int number) {
  for (int i = 0; i < cache->slots; i++) {
    if (cache->buffers[i] != nullptr && cache->numbers[i] == number) return i;
  }
  return -1;
}

// Empties one slot. REQUIRES: the cache's mutex.
void PakvolSharedClear(PakvolSharedCache* cache, int slot) {
  if (cache->buffers[slot] == nullptr) return;
  // The length is read before the release, which may free the buffer. It must not change while the
  // buffer is cached, or the total would drift.
  cache->bytes -= static_cast<Tcl_WideInt>(cache->buffers[slot]->length);
  PakvolBufferRelease(cache->buffers[slot]);
  cache->buffers[slot] = nullptr;
  cache->numbers[slot] = -1;
}

// Drops the least recently used pages but `keep` while the bytes exceed the
// bound. REQUIRES: the cache's mutex.
void PakvolSharedTrim(PakvolSharedCache* cache, int keep) {
  while (cache->maxBytes > 0 && cache->bytes > cache->maxBytes) {
    int oldest = -1;
    for (int i = 0; i < cache->slots; i++) {
      if (i == keep || cache->buffers[i] == nullptr) continue;
      if (oldest < 0 || cache->used[i] < cache->used[oldest]) oldest = i;
    }
    // Only `keep` is left, so a single page above the bound stays; without this return the loop
    // would go on to clear slot -1.
    if (oldest < 0) return;
    PakvolSharedClear(cache, oldest);
  }
}

}  // namespace

// Overwrites the page pointers without releasing them, so it is for a new structure, not for
// emptying one in use.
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
  // Every resize empties the cache, even one that grows it, and clears all the slots rather than
  // just those in use. The byte bound is kept.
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
    // Empty slots gather at the tail, so nothing is evicted until the cache is full.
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
    // The null test matters: an empty slot's number is -1, which has every bit set and would match
    // any nonzero mask.
    if (cache->pages[i] != nullptr && (cache->numbers[i] & mask)) {
      PakvolCacheClearSlot(cache, i);
      continue;
    }
    // Closes the gaps by moving pointers, with no change to reference counts. Numbers 5, 12, 3
    // with mask 8 lose 12 and become 5, 3.
    cache->numbers[kept] = cache->numbers[i];
    cache->pages[kept] = cache->pages[i];
    cache->lengths[kept] = cache->lengths[i];
    kept++;
  }
  for (int i = kept; i < cache->size; i++) {
    cache->numbers[i] = -1;
    // Set to null directly: the reference was either moved to a lower slot or already released, so
    // releasing it here would drop it twice.
    cache->pages[i] = nullptr;
    cache->lengths[i] = 0;
  }
}

// ---------------------------------------------------------------------------
// Plain buffers and their shared cache.

PakvolPageBuffer* PakvolBufferNew(size_t capacity) {
  void* block = PakvolAlloc(sizeof(PakvolPageBuffer) + (capacity > 0 ? capacity : 1));
  PakvolPageBuffer* buffer = new (block) PakvolPageBuffer;
  buffer->refs.store(1, std::memory_order_relaxed);
  buffer->length = 0;
  buffer->capacity = capacity;
  return buffer;
}

void PakvolBufferRelease(PakvolPageBuffer* buffer) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes other threads' earlier use of the buffer visible before it is
  // freed.
  if (buffer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    buffer->~PakvolPageBuffer();
    PakvolFree(buffer);
  }
}

unsigned char* PakvolBufferReserve(void* context, size_t capacity) {
  PakvolPageBuffer** held = static_cast<PakvolPageBuffer**>(context);
  PakvolPageBuffer* buffer = *held;
  if (capacity > buffer->capacity) {
    // Doubles the capacity unless more is asked for: from 1000, a request for 1500 gives 2000 and
    // one for 3000 gives 3000. The block may move, so the caller's pointer is updated and earlier
    // byte pointers become stale.
    size_t grown = buffer->capacity * 2 > capacity ? buffer->capacity * 2 : capacity;
    // No Tcl object and only a relaxed counter in the header: moving the
    // block is safe while nothing else holds it, as during a decode.
    buffer =
        static_cast<PakvolPageBuffer*>(PakvolRealloc(buffer, sizeof(PakvolPageBuffer) + grown));
    buffer->capacity = grown;
    *held = buffer;
  }
  return buffer->Bytes();
}

void PakvolSharedInit(PakvolSharedCache* cache) {
  cache->mutex = nullptr;
  PakvolMutexReady(&cache->mutex);
  cache->slots = 0;
  cache->maxBytes = 0;
  cache->bytes = 0;
  cache->clock = 0;
  for (int i = 0; i < kSharedSlots; i++) {
    cache->numbers[i] = -1;
    cache->used[i] = 0;
    cache->buffers[i] = nullptr;
  }
}

// Resizing to no slots releases the buffers under the mutex, which is finalized afterwards; no
// thread may use the cache from then on.
void PakvolSharedFree(PakvolSharedCache* cache) {
  PakvolSharedResize(cache, 0, 0);
  Tcl_MutexFinalize(&cache->mutex);
}

void PakvolSharedResize(PakvolSharedCache* cache, int slots, Tcl_WideInt maxBytes) {
  if (slots < 0) slots = 0;
  if (slots > kSharedSlots) slots = kSharedSlots;
  Tcl_MutexLock(&cache->mutex);
  // Must run before the slot count shrinks: find and trim look only below that count, so buffers
  // left above it would stay counted but unreachable. These go by position, not by age.
  for (int i = slots; i < kSharedSlots; i++) PakvolSharedClear(cache, i);
  cache->slots = slots;
  cache->maxBytes = maxBytes > 0 ? maxBytes : 0;
  PakvolSharedTrim(cache, -1);
  Tcl_MutexUnlock(&cache->mutex);
}

Tcl_Obj* PakvolSharedLookupObj(PakvolSharedCache* cache, int number) {
  if (cache->slots == 0) return nullptr;
  PakvolPageBuffer* buffer = PakvolSharedLookup(cache, number);
  if (buffer == nullptr) return nullptr;
  // The copy is made outside the mutex, with the reference from the lookup keeping the bytes
  // alive. A buffer longer than INT_MAX gives NULL, just as an uncached page does.
  Tcl_Obj* page = buffer->length > static_cast<size_t>(INT_MAX)
                      ? nullptr
                      : Tcl_NewByteArrayObj(buffer->Bytes(), static_cast<int>(buffer->length));
  PakvolBufferRelease(buffer);
  return page;
}

PakvolPageBuffer* PakvolSharedLookup(PakvolSharedCache* cache, int number) {
  Tcl_MutexLock(&cache->mutex);
  PakvolPageBuffer* buffer = nullptr;
  int slot = PakvolSharedFind(cache, number);
  if (slot >= 0) {
    buffer = cache->buffers[slot];
    // Taken while the mutex is held; otherwise another thread could evict and free the buffer
    // between finding it and counting this reference.
    buffer->refs.fetch_add(1, std::memory_order_relaxed);
    cache->used[slot] = ++cache->clock;
  }
  Tcl_MutexUnlock(&cache->mutex);
  return buffer;
}

PakvolPageBuffer* PakvolSharedInsert(PakvolSharedCache* cache, int number,
                                     PakvolPageBuffer* buffer) {
  Tcl_MutexLock(&cache->mutex);
  int slot = PakvolSharedFind(cache, number);
  // Two threads may decode the same page at once; the later one gives up its buffer and shares the
  // cached one.
  if (slot >= 0) {
    PakvolPageBuffer* cached = cache->buffers[slot];
    cached->refs.fetch_add(1, std::memory_order_relaxed);
    cache->used[slot] = ++cache->clock;
    Tcl_MutexUnlock(&cache->mutex);
    PakvolBufferRelease(buffer);
    return cached;
  }
  if (cache->slots > 0) {
    slot = 0;
    for (int i = 0; i < cache->slots; i++) {
      // Emptiness is told by the null buffer, not by the stamp, because clearing a slot leaves its
      // old stamp behind.
      if (cache->buffers[i] == nullptr) {
        slot = i;
        break;
      }
      if (cache->used[i] < cache->used[slot]) slot = i;
    }
    PakvolSharedClear(cache, slot);
    // This reference is the cache's own, so a new buffer now counts 2. With no slots it is skipped
    // and the caller gets its buffer back uncached.
    buffer->refs.fetch_add(1, std::memory_order_relaxed);
    cache->buffers[slot] = buffer;
    cache->numbers[slot] = number;
    cache->used[slot] = ++cache->clock;
    cache->bytes += static_cast<Tcl_WideInt>(buffer->length);
    PakvolSharedTrim(cache, slot);
  }
  Tcl_MutexUnlock(&cache->mutex);
  return buffer;
}
