// Worker threads that encode page records while the interpreter's thread goes
// on: a pool of threads and a queue of pending pages in page order.
//
// The interpreter's thread submits a page (its bytes are copied, so no worker
// ever touches a Tcl object) and later takes the finished records off the
// front of the queue, oldest first, to write them to the archive itself:
// records reach the file in page order, through the archive's own Tcl
// channel. Workers run only the built-in codecs of pagesCodec.h and Tcl's
// thread primitives (mutex, condition, thread creation), all thread-safe.
//
// This module knows nothing of the pages object or the archive; pages.cc
// numbers the pages, looks pending ones up for reads and duplicates, and
// writes the finished records.
//
// Ownership: the queue holds one reference to the data of each pending page
// (taken and released on the interpreter's thread) and owns the record
// buffers until the page leaves the queue.
#ifndef PAKVOL_PAGESWORK_H_
#define PAKVOL_PAGESWORK_H_

#include <tcl.h>

#include "common.h"
#include "pagesCodec.h"

struct PakvolWork;

// One pending page. The worker writes the results; they may be read once
// PakvolWorkFront returns the job.
struct PakvolJob {
  int decode = 0;           // 0: encode a page into a record; 1: decode a record
  int page = 0;             // the number the object gave out
  Tcl_Obj* data = nullptr;  // encode: the page as added, one reference, interpreter's thread only
  PakvolBuffer input;       // a copy of the page's bytes (encode) or the record's payload (decode)
  int method = 0;           // encode: requested method; decode: the record's (built-in) method
  int level = -1;
  int recordMethod = 0;  // encode result: the method of the record, 0 stores `input`
  PakvolBuffer output;   // encode result: the payload when recordMethod != 0;
                         // decode result: the page when status is kDecodeOk
  // Decoding: at most `limit` bytes, and with `verify` the page is checked
  // against `digest` (pagesVerify.h). Encoding with `makeDigest`: the
  // worker writes the page's MD5 to `digest`.
  size_t limit = 0;
  int verify = 0;
  int makeDigest = 0;
  unsigned char digest[16] = {0};
  PakvolDecodeStatus status = kDecodeDamaged;  // decode result
  int matched = 0;                             // decode result, with verify
};

// The number of processor cores online, at least 1.
int PakvolWorkCores();

// The most workers one pool starts; more asked for are this many.
const int kPakvolMaxThreads = 1024;

// A pool of `threads` workers (1 or more, at most kPakvolMaxThreads) whose
// queue holds at most `maxPending` pages. NULL when no thread could be
// started.
PakvolWork* PakvolWorkCreate(int threads, int maxPending);
// Stops and joins the workers and drops every pending page unwritten.
void PakvolWorkFree(PakvolWork* work);
int PakvolWorkThreads(const PakvolWork* work);

// Pages in the queue, finished or not.
int PakvolWorkPending(const PakvolWork* work);
// Whether the queue is full: the caller must take a page off before it
// submits another.
int PakvolWorkFull(const PakvolWork* work);
// Queues page `page` (one above the last queued) for encoding, and with
// `makeDigest` for its MD5 as well; takes its own reference to `data`.
// REQUIRES: the queue is not full.
void PakvolWorkSubmit(PakvolWork* work, int page, Tcl_Obj* data, const unsigned char* bytes,
                      Tcl_Size length, int method, int level, int makeDigest);
// Queues the record payload[0..length) of page `page`, of a built-in
// method, for decoding within `limit` bytes and, with `verify`, checking
// against `digest`. REQUIRES: the queue is not full.
void PakvolWorkSubmitDecode(PakvolWork* work, int page, const unsigned char* payload,
                            Tcl_Size length, int method, size_t limit, int verify,
                            const unsigned char* digest);
// The pending job of page `page`, or NULL. Its `data` may be read at once.
PakvolJob* PakvolWorkFind(PakvolWork* work, int page);
// The oldest job when it is finished (waiting for it when `wait` is set), or
// NULL when the queue is empty or, without `wait`, it is still being encoded.
PakvolJob* PakvolWorkFront(PakvolWork* work, int wait);
// Takes the oldest job, as PakvolWorkFront returned it, off the queue and
// frees it; the buffers of a page written are kept for the next jobs.
void PakvolWorkPop(PakvolWork* work);
// Frees the buffers kept for jobs to come.
void PakvolWorkTrim(PakvolWork* work);

#endif  // PAKVOL_PAGESWORK_H_
