// The digest index: open-addressed slots over lists threaded through `next`.

#include "pagesDigest.h"

#include <cstdint>
#include <cstring>

#include "common.h"

namespace {

// Slots are kept at least twice the distinct digests, so a lookup probes
// about two slots; a new index starts with room for 256 distinct digests.
const int kInitialSlots = 512;

// A slot holds the head's page number in its low bits and a few bits of the
// digest's hash above them, which settle most mismatches without a read of
// the digest table; all bits are set in an empty slot. No page has the
// number kSlotPageMask, so an empty slot is never taken for a page.
const int kSlotPageBits = 27;
const unsigned kSlotPageMask = (1u << kSlotPageBits) - 1;
const unsigned kEmptySlot = ~0u;
static_assert(kPakvolDigestPageLimit <= static_cast<int>(kSlotPageMask),
              "page numbers fit below the empty slot's mark");

// Every bit of the input reaches every bit of the result.
Tcl_WideUInt PakvolMixBits(Tcl_WideUInt x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A seed that differs between objects and runs: the digest table of a file
// is not checked against the pages, and a fixed hash would let a crafted one
// put every digest into the same run of slots.
Tcl_WideUInt PakvolDigestSeed(const void* salt) {
  Tcl_Time now;
  Tcl_GetTime(&now);
  Tcl_WideUInt time =
      static_cast<Tcl_WideUInt>(now.sec) * 1000003u + static_cast<Tcl_WideUInt>(now.usec);
  return PakvolMixBits(time ^ reinterpret_cast<uintptr_t>(salt));
}

const unsigned char* PakvolPageDigest(const unsigned char* digests, int page) {
  return digests + kPakvolDigestSize * static_cast<size_t>(page);
}

// A digest's hash: its low bits choose the first slot to look at, its top
// bits are the tag kept in the slot.
Tcl_WideUInt PakvolDigestHash(const PakvolDigestIndex* index, const unsigned char* digest) {
  Tcl_WideUInt words[2];
  std::memcpy(words, digest, kPakvolDigestSize);
  return PakvolMixBits(PakvolMixBits(words[0] ^ index->seed) ^ words[1]);
}

unsigned PakvolDigestHome(const PakvolDigestIndex* index, Tcl_WideUInt hash) {
  return static_cast<unsigned>(hash) & (static_cast<unsigned>(index->slotCount) - 1);
}

unsigned PakvolDigestTag(Tcl_WideUInt hash) {
  return static_cast<unsigned>(hash >> (32 + kSlotPageBits));
}

// The slot that holds the lowest page of `digest`, or the empty slot where
// it belongs. Ends, since at least half the slots are empty.
unsigned PakvolDigestSlot(const PakvolDigestIndex* index, const unsigned char* digests,
                          const unsigned char* digest, Tcl_WideUInt hash) {
  unsigned mask = static_cast<unsigned>(index->slotCount) - 1;
  unsigned tag = PakvolDigestTag(hash);
  for (unsigned slot = PakvolDigestHome(index, hash);; slot = (slot + 1) & mask) {
    unsigned entry = index->slots[slot];
    if (entry == kEmptySlot) return slot;
    if ((entry >> kSlotPageBits) != tag) continue;
    int page = static_cast<int>(entry & kSlotPageMask);
    if (index->candidate != nullptr) index->candidate(index->candidateData, page);
    if (std::memcmp(PakvolPageDigest(digests, page), digest, kPakvolDigestSize) == 0) return slot;
  }
}

unsigned PakvolDigestEntry(int page, Tcl_WideUInt hash) {
  return (PakvolDigestTag(hash) << kSlotPageBits) | static_cast<unsigned>(page);
}

// A table of `count` empty slots (a power of 2) in place of the current one.
void PakvolDigestNewSlots(PakvolDigestIndex* index, int count) {
  if (index->slots != nullptr) PakvolFree(index->slots);
  index->slots = static_cast<unsigned*>(PakvolAlloc(sizeof(unsigned) * static_cast<size_t>(count)));
  for (int i = 0; i < count; i++) index->slots[i] = kEmptySlot;
  index->slotCount = count;
}

// Doubles the slots; the lists stay as they are, only their heads move.
void PakvolDigestGrowSlots(PakvolDigestIndex* index, const unsigned char* digests) {
  unsigned* old = index->slots;
  int oldCount = index->slotCount;
  index->slots = nullptr;
  PakvolDigestNewSlots(index, 2 * oldCount);
  for (int i = 0; i < oldCount; i++) {
    if (old[i] == kEmptySlot) continue;
    const unsigned char* digest = PakvolPageDigest(digests, old[i] & kSlotPageMask);
    index->slots[PakvolDigestSlot(index, digests, digest, PakvolDigestHash(index, digest))] =
        old[i];
  }
  PakvolFree(old);
}

}  // namespace

void PakvolDigestInit(PakvolDigestIndex* index, int capacity, const void* salt) {
  std::memset(index, 0, sizeof(*index));
  index->next = static_cast<int*>(PakvolAlloc(sizeof(int) * static_cast<size_t>(capacity)));
  PakvolDigestNewSlots(index, kInitialSlots);
  index->seed = PakvolDigestSeed(salt);
}

void PakvolDigestFree(PakvolDigestIndex* index) {
  PakvolFree(index->next);
  PakvolFree(index->slots);
  index->next = nullptr;
  index->slots = nullptr;
}

void PakvolDigestReserve(PakvolDigestIndex* index, int capacity) {
  index->next =
      static_cast<int*>(PakvolRealloc(index->next, sizeof(int) * static_cast<size_t>(capacity)));
}

int PakvolDigestFirst(const PakvolDigestIndex* index, const unsigned char* digests,
                      const unsigned char* digest) {
  unsigned entry =
      index->slots[PakvolDigestSlot(index, digests, digest, PakvolDigestHash(index, digest))];
  return entry == kEmptySlot ? -1 : static_cast<int>(entry & kSlotPageMask);
}

void PakvolDigestAppend(PakvolDigestIndex* index, const unsigned char* digests, int n) {
  index->next[n] = -1;
  const unsigned char* digest = PakvolPageDigest(digests, n);
  Tcl_WideUInt hash = PakvolDigestHash(index, digest);
  unsigned slot = PakvolDigestSlot(index, digests, digest, hash);
  unsigned entry = index->slots[slot];
  if (entry == kEmptySlot) {
    index->slots[slot] = PakvolDigestEntry(n, hash);
    if (++index->count * 2 > index->slotCount) PakvolDigestGrowSlots(index, digests);
    return;
  }
  // Pages of one digest are rare apart from crc32 collisions and archives
  // built with copies; the add that got here fetched each of them already.
  int page = static_cast<int>(entry & kSlotPageMask);
  while (index->next[page] >= 0) page = index->next[page];
  index->next[page] = n;
}

// Pages go in from the highest down, each put in front of its digest's list,
// so that the lists come out ascending in one pass whatever the digests are.
void PakvolDigestRebuild(PakvolDigestIndex* index, const unsigned char* digests, int count) {
  int slots = kInitialSlots;
  while (slots < 2 * count) slots *= 2;
  PakvolDigestNewSlots(index, slots);
  index->count = 0;
  for (int i = count - 1; i >= 0; i--) {
    const unsigned char* digest = PakvolPageDigest(digests, i);
    Tcl_WideUInt hash = PakvolDigestHash(index, digest);
    unsigned slot = PakvolDigestSlot(index, digests, digest, hash);
    unsigned entry = index->slots[slot];
    if (entry == kEmptySlot) {
      index->count++;
      index->next[i] = -1;
    } else {
      index->next[i] = static_cast<int>(entry & kSlotPageMask);
    }
    index->slots[slot] = PakvolDigestEntry(i, hash);
  }
}
