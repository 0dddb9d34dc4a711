// The store of a mount: the one module through which the mounted filesystem
// reaches the pages object. It owns the pages object of the mount, the shared
// buffer of small pieces (which becomes a page when it would outgrow the page
// size, and at every commit) and the content map that lets identical small
// pieces written in one mount share one slice, and it holds the mount's
// mutex: every call into the pages object is made here, with the mutex held,
// so that the lock can move into the pages object once it serves several
// threads at once.
//
// Until the shared buffer becomes a page, the chunks of the pieces in it name
// the page PAKVOL_STORE_PENDING, which only the mount ever sees: reads of such
// chunks are served from the buffer.
//
// The metadata rules of an archive (its format number, its page-size limits)
// are checked in one place, PakvolStoreCheckMetadata.
//
// Ownership (in common.h's words): the store owns its pages object from
// PakvolStoreInit to PakvolStoreFini, the shared buffer and the content map.
#ifndef PAKVOL_MOUNTSTORE_H_
#define PAKVOL_MOUNTSTORE_H_

#include <tcl.h>

#include "fsindex.h"
#include "pages.h"

// The page number of the shared buffer that is not a page yet.
#define PAKVOL_STORE_PENDING (-1)

// The most bytes a mount decodes a page to unless its page size is larger.
#define PAKVOL_STORE_PAGE_LIMIT 67108864

// A growable block of bytes from the allocator helpers.
struct PakvolBytes {
  unsigned char* data = nullptr;
  int length = 0;
  int capacity = 0;
  void Reserve(int n);
  void Append(const unsigned char* bytes, int n);
  void Clear() { length = 0; }
  void Free();
};

struct PakvolMountStore {
  Tcl_Mutex mutex = nullptr;
  Pakvol_Pages* pages = nullptr;
  Tcl_Obj* archive = nullptr;  // the archive's name for messages; one reference
  int pageSize = 0;
  int zstd = 0;    // new pages may be zstd records: the format rises to 2
  int format = 1;  // what the next export records
  PakvolBytes pending;
  // size,crc -> {page offset} of small pieces stored this mount; a Tcl hash
  // table of string keys whose values are two ints in one block.
  Tcl_HashTable content;
  // The values of `content` that name the shared buffer, as pointers, which
  // its flush renumbers: those of pieces packed since the last flush.
  PakvolBytes pendingWhere;
  // Why the first page of this session that could not be stored failed
  // (the session then never commits), or NULL: one reference.
  Tcl_Obj* failed = nullptr;
  Tcl_Obj* failedCode = nullptr;
};

// Takes over `pages`; the page size is the mount's.
void PakvolStoreInit(PakvolMountStore* store, Pakvol_Pages* pages, Tcl_Obj* archive, int pageSize,
                     int zstd, int format);
// Closes the pages object (committing when `commit`, else rolling back when the
// session failed) and frees everything; the end offset, or -1 with the error in
// interp (when given).
Tcl_WideInt PakvolStoreFini(PakvolMountStore* store, Tcl_Interp* interp, bool commit);

// The lock. Every function below REQUIRES it held, except Init and Fini.
void PakvolStoreLock(PakvolMountStore* store);
void PakvolStoreUnlock(PakvolMountStore* store);

// Copies `size` bytes of the chunk (page, offset) into out. 0 on success, else
// a POSIX error number (EIO for a page that cannot be read).
int PakvolStoreRead(PakvolMountStore* store, int page, int offset, int size, unsigned char* out);
// Adds a page; its number, or -1 with the session failed (see failed) and a
// POSIX error number in *err.
int PakvolStoreAdd(PakvolMountStore* store, const unsigned char* bytes, int length, int* err);
// The same for a byte array object, which the pages object keeps while it
// needs it (one that counts no reference is freed when nothing keeps it).
int PakvolStoreAddObj(PakvolMountStore* store, Tcl_Obj* bytes, int* err);
// Stores a small piece into the shared buffer, or finds the same bytes stored
// this mount; fills chunk[3]. 0, or a POSIX error number.
int PakvolStorePack(PakvolMountStore* store, const unsigned char* bytes, int length, int chunk[3]);
// Lengthens the piece that ends the shared buffer by `length` bytes when it is
// the chunk {PENDING offset size} and the buffer keeps room; true when done.
bool PakvolStoreExtend(PakvolMountStore* store, int chunk[3], const unsigned char* bytes,
                       int length);
// Makes the shared buffer a page: its number, which the caller gives every
// chunk that named PENDING; PENDING when the buffer was empty; -2 on failure
// (with *err).
int PakvolStoreFlush(PakvolMountStore* store, int* err);
// Writes the index export with its digest into the archive and commits. TCL_OK,
// or TCL_ERROR with the message in interp.
int PakvolStoreCommit(PakvolMountStore* store, Tcl_Interp* interp, Tcl_Obj* blob);
// The message of a failed session and rolls back: TCL_ERROR with the message.
int PakvolStoreFailSession(PakvolMountStore* store, Tcl_Interp* interp, const char* what);

// The metadata rules of an archive (archiveRules.h, the one place that
// decides them for the mount and the tool) applied to a mount of `pages`
// with the index `index`:
// - an index whose pakvol.format is no integer or later than
//   PAKVOL_FORMAT_VERSION is refused (TCL_ERROR, the message naming
//   `archive`, error code PAKVOL FORMAT ...); *format gets the format it
//   records (1 when none);
// - the mount's page size (*pageSize, the option's value): the one the
//   archive records (pakvol.pagesize, 1..1073741824) unless the option was
//   given, at most PAKVOL_STORE_PAGE_LIMIT then;
// - *maxPageSize, what the archive may hold and each commit records: the
//   largest page size it records (pakvol.maxpagesize, else pakvol.pagesize)
//   or the mount's when larger; when it records neither, the mount's, or the
//   core's limit when pages are there already;
// - no page decodes past *maxPageSize nor past PAKVOL_STORE_PAGE_LIMIT unless
//   the given page size is larger; pages are checked against their digests
//   when verify.
int PakvolStoreCheckMetadata(Tcl_Interp* interp, Pakvol_Pages* pages, Pakvol_Fsindex* index,
                             Tcl_Obj* archive, bool pageSizeGiven, bool verify, int* pageSize,
                             int* maxPageSize, int* format);

#endif  // PAKVOL_MOUNTSTORE_H_
