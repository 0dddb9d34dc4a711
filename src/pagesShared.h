// Pages read from any thread at once: decoded, verified pages as plain
// buffers, shared through a cache of the pages object under its own mutex,
// and handed out as refcounted read-only views.
//
// Any number of threads may acquire pages of one pages object while its own
// thread (the one that opened it) adds pages: the page tables grow and the
// written count moves under the object's table lock, so that another thread
// sees a page once its record is on file with its size and digest. Other
// threads read through the object's byte source at offsets (no file
// position) and decode with the built-in codecs (none, zlib, zstd) only:
// an object with custom (Tcl script) decompression, crc32 digests (made by
// a hash command), or a source that is a Tcl channel (a file of another Tcl
// filesystem) answers only on its own thread, and PAKVOL THREAD elsewhere.
// A read-only object that reads the last commit a writer's journal keeps
// reads it through a source of the "view" kind, which every thread may use. A page still queued for
// the worker threads (pagesWork.h) is not on file yet: NOPAGE elsewhere.
//
// Ownership (in common.h's words): a view holds one reference to its buffer
// until Pakvol_PageViewRelease, on any thread; buffers come from the
// extension's allocator and hold no Tcl object. The cache holds one
// reference to each buffer it keeps. REQUIRES: the pages object is not
// closed or freed while an acquire on it runs (views may outlive it).
#ifndef PAKVOL_PAGESSHARED_H_
#define PAKVOL_PAGESSHARED_H_

#include <tcl.h>

#include "common.h"
#include "failure.h"
#include "pages.h"

extern "C" {

// A decoded page, read-only; valid until released.
typedef struct Pakvol_PageView {
  const unsigned char* bytes;
  Tcl_Size length;
  int number;  // as asked for, aside bit included
  void* held;  // the buffer behind `bytes`; NULL once released
} Pakvol_PageView;

// Fills *view with page `number` (the aside bit reaches the aside archive)
// and returns 1; 0 with *failure set (NOPAGE, CLOSED, IO, PAGE, METHOD,
// TOOLARGE, DIGEST, THREAD, or a failed command's error on the object's
// own thread). Verification on first decode is the object's (-verify).
int Pakvol_PageAcquire(Pakvol_Pages* pages, int number, Pakvol_PageView* view,
                       Pakvol_Failure* failure);
// As Pakvol_PageAcquire, but on every thread by the path of other threads:
// the object's own-thread state (its interpreter's cache, its queued pages,
// its scripts) is never touched, so that a caller that makes the object's
// other calls one at a time (Pakvol_PagesSetSerialized) need not hold its
// lock for this. 0 with NOPAGE for a page not on file yet (queued for the
// workers), THREAD when only the object's own thread can read it: the
// caller then reads through Pakvol_PageGet under its lock.
int Pakvol_PageAcquireOnFile(Pakvol_Pages* pages, int number, Pakvol_PageView* view,
                             Pakvol_Failure* failure);
// Gives the view's buffer back; a released view is released again harmlessly.
void Pakvol_PageViewRelease(Pakvol_PageView* view);
// Why the pages of the object are read on its own thread only (a static
// text), or NULL when every thread may acquire them.
const char* Pakvol_PagesOnlyOwnThread(Pakvol_Pages* pages);

}  // extern "C"

#endif  // PAKVOL_PAGESSHARED_H_
