// Pages decoded ahead of a mount's readers that read in order: a few worker
// threads that take page numbers off a short queue and acquire each page
// through the pages object's shared path (pagesShared.h), which reads,
// decodes and checks it against its digest into the object's shared cache
// of plain buffers, where the reader's own read then finds it.
//
// A page asked for twice while queued or being decoded is queued once; a
// full queue drops the ask (the reader decodes the page itself then). A
// page that fails is left to the reader's read, which reports it.
//
// Ownership (in common.h's words): the mount's store owns the read-ahead
// from PakvolAheadCreate to PakvolAheadFree. REQUIRES: the pages object
// stays open until PakvolAheadFree returns, and no ask runs then.
#ifndef PAKVOL_MOUNTAHEAD_H_
#define PAKVOL_MOUNTAHEAD_H_

#include "pages.h"

struct PakvolAhead;

// At most this many workers decode ahead for one mount.
#define PAKVOL_AHEAD_THREADS 4

// Workers (at most PAKVOL_AHEAD_THREADS) for `pages`; NULL when threads < 1
// or none could start.
PakvolAhead* PakvolAheadCreate(Pakvol_Pages* pages, int threads);
// Queues page `number` for decoding, from any thread.
void PakvolAheadAsk(PakvolAhead* ahead, int number);
// Drops what is queued, lets what is being decoded finish, and stops and
// joins the workers.
void PakvolAheadFree(PakvolAhead* ahead);

#endif  // PAKVOL_MOUNTAHEAD_H_
