// The digest index of a pages object: for each distinct digest, the pages
// that carry it in ascending order, so that an add finds the pages it may
// share without a scan of the whole digest table.
//
// The index is a list threaded through `next` whose head (the lowest page of
// a digest) sits in an open-addressed table of slots. The digest a slot
// stands for is read from the caller's digest table (16 bytes per page, page
// order), so the index costs 4 bytes per page plus 8 to 16 per distinct
// digest. Pages are never removed, so the table needs no deletion marks.
//
// This module owns the slots and the list; the digest table itself and the
// page numbers' meaning belong to the pages object (pages.h). Nothing here
// runs scripts or touches the file.
#ifndef PAKVOL_PAGESDIGEST_H_
#define PAKVOL_PAGESDIGEST_H_

#include <tcl.h>

// Bytes of one entry of the digest table.
constexpr int kPakvolDigestSize = 16;
// Page numbers the index can hold are below this; a slot keeps a page number
// in 27 bits, and the all-ones value marks an empty slot.
constexpr int kPakvolDigestPageLimit = (1 << 27) - 1;

// Called with the page of a slot whose tag matches, before its digest is
// compared: the pages object asks for that page's table entries then, so
// that the processor waits for them and the digest at once.
typedef void (*PakvolDigestCandidateProc)(void* clientData, int page);

struct PakvolDigestIndex {
  int* next;          // next higher page with the same digest, or -1; capacity entries
  unsigned* slots;    // lowest page of each distinct digest, with a tag of its hash
  int slotCount;      // a power of 2, at least twice `count`
  int count;          // distinct digests among the pages
  Tcl_WideUInt seed;  // per object, so a crafted digest table cannot aim at one slot
  PakvolDigestCandidateProc candidate;  // or NULL
  void* candidateData;
};

// An empty index with room for `capacity` pages. `salt` (any address unique
// to the owner) goes into the seed.
void PakvolDigestInit(PakvolDigestIndex* index, int capacity, const void* salt);
// Frees what the index holds; the record itself is the caller's.
void PakvolDigestFree(PakvolDigestIndex* index);
// Room for `capacity` pages. REQUIRES: not less than the current room.
void PakvolDigestReserve(PakvolDigestIndex* index, int capacity);

// The lowest page whose digest is `digest`, or -1. `digests` is the digest
// table of the pages entered so far.
int PakvolDigestFirst(const PakvolDigestIndex* index, const unsigned char* digests,
                      const unsigned char* digest);
// The next higher page with the same digest as page `page`, or -1.
inline int PakvolDigestNext(const PakvolDigestIndex* index, int page) { return index->next[page]; }

// Enters page n, whose digest is in `digests` and which is higher than every
// page entered so far, at the end of its digest's list.
void PakvolDigestAppend(PakvolDigestIndex* index, const unsigned char* digests, int n);
// Builds the index of pages 0..count-1 anew. REQUIRES: room for `count`.
void PakvolDigestRebuild(PakvolDigestIndex* index, const unsigned char* digests, int count);

#endif  // PAKVOL_PAGESDIGEST_H_
