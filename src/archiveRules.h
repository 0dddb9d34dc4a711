// What the index metadata of an archive says about reading it, decided in
// one place for every reader (the mount, the tool, a filesystem in C):
// whether its layout is one this build reads (pakvol.format), and how large
// its pages may be (pakvol.maxpagesize, pakvol.pagesize).
//
//   pakvol.format       the layout version; absent means 1. A value that is
//                       not an integer, or is above PAKVOL_FORMAT_VERSION, is
//                       refused: its files may be laid out in ways this
//                       build cannot read. Format 2 marks an archive that
//                       may hold zstd pages.
//   pakvol.maxpagesize  the largest page size any writer recorded
//   pakvol.pagesize     the page size of the last writer (older writers
//                       recorded only this)
// A page size counts only as an integer of 1..PAKVOL_PAGESIZE_MAX; any other
// value is as if absent.
//
// Plain C, no interpreter: the caller words a refusal for its own users.
#ifndef PAKVOL_ARCHIVERULES_H_
#define PAKVOL_ARCHIVERULES_H_

#include "failure.h"
#include "fsindex.h"
#include "pages.h"

extern "C" {

// The newest layout this build reads and writes.
#define PAKVOL_FORMAT_VERSION 2
// The largest page size a writer may record.
#define PAKVOL_PAGESIZE_MAX 1073741824

typedef struct Pakvol_ArchiveFacts {
  int format;       // pakvol.format, 1 when absent
  int pageSize;     // pakvol.pagesize when it counts, else 0
  int recordedMax;  // the first of pakvol.maxpagesize, pakvol.pagesize that counts, else 0
  // The most bytes a page of the archive can hold: recordedMax; without one,
  // the decode limit the pages object has when it holds pages (pages another
  // writer left, bounded by the core's own limit), else 0 (a new archive:
  // the writer's page size decides).
  int largestPage;
  // Of a refused archive: why, as words to follow `"FILE" is a `, e.g.
  // "pakvol archive of format 3, which this driver (format 2) cannot read".
  char refusal[200];
} Pakvol_ArchiveFacts;

// Fills *facts from the metadata of `index` and from `pages` (may be NULL:
// no pages then). Returns 1 when the archive may be read; 0 when it is
// refused, with facts->refusal and *failure (PAKVOL_REASON_FORMAT, detail
// "a later format" or "not a format number") set.
int Pakvol_ArchiveCheck(Pakvol_Pages* pages, Pakvol_Fsindex* index, Pakvol_ArchiveFacts* facts,
                        Pakvol_Failure* failure);

}  // extern "C"

#endif  // PAKVOL_ARCHIVERULES_H_
