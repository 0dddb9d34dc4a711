// The pages object: one open archive file holding numbered pages of bytes.
//
// Archive layout, in file order (all integers big-endian):
//   head          dataOffset bytes, anything; never written here
//   pages region  page records 0..pageCount-1 back to back (pagesCompr.h)
//   digest table  16 x pageCount bytes
//   size table    4 x pageCount bytes, stored size of each record
//   index record  the index blob as one page record; absent when empty
//   trailer       16 bytes: indexSize, pageCount, compression byte, signature
//
// This module owns the record below, creating (opening, locating and loading
// an archive), the index blob, asides, head and tail, closing, and the page
// store operations: add with de-duplication, get through the cache.
// The encoding of page records is pagesCompr's (this object holds its codec
// and the exported record functions below wrap it); the digest index is
// pagesDigest's; the page cache pagesCache's; the Tcl command is pagesCmd's.
//
// Ownership (in common.h's words): a pages object owns its aside object, its
// cached pages and its index blob. Each declaration below says whether what
// it returns is new, handed over, borrowed, or owned by the caller.
// Pages objects are freed through Tcl_EventuallyFree, so code that may run
// scripts while it uses one (compression, CRC, decompression) holds it with
// Tcl_Preserve / Tcl_Release.
#ifndef PAKVOL_PAGES_H_
#define PAKVOL_PAGES_H_

#include <tcl.h>

#include "failure.h"
#include "pagesCache.h"
#include "pagesCompr.h"
#include "pagesDigest.h"
#include "pagesVerify.h"
#include "pagesWork.h"

extern "C" {

// Bit 28 marks a page of the aside archive, which knows it with bits 28-31 cleared.
#define PAKVOL_ASIDE_BIT 0x10000000

typedef struct Pakvol_Pages Pakvol_Pages;

// A party that holds a plain pointer to a pages object (a reader channel) and
// must learn when it goes away: freeing the object sets `pages` to NULL in
// every attached user and unlinks them.
typedef struct Pakvol_PagesUser {
  Pakvol_Pages* pages;
  struct Pakvol_PagesUser* next;
  struct Pakvol_PagesUser* prev;
} Pakvol_PagesUser;

// The record of one open archive. Settings arrive through Pakvol_PagesOptions
// when it is opened and change only through the setters of this header, which
// also reach the aside chain; the pages modules (pages, pagesCompr,
// pagesDigest, pagesCache, journal, verification) keep the rest current. The
// command layer and the units read fields; they write none.
struct Pakvol_Pages {
  Tcl_Interp* interp;
  Tcl_Obj* crcCommand;  // "::pakvol::getCRC32"; with crcData the argv of the CRC call
  Tcl_Obj* crcData;     // page data while the CRC command runs, else NULL
  PakvolCompr compr;    // the commands of its page records
  int readOnly;
  int compression;  // a PakvolMethod (format.h): none, zlib, zstd or custom
  unsigned char signature[7];
  // The archive file: the channel that holds the writer's lock and serves
  // the journal (lock.h, journal.h), and the byte source that every page,
  // table and index read and write goes through at its offset (source.h):
  // over the channel's descriptor, or over the channel itself for a file
  // that no descriptor backs. Both NULL once closed.
  Tcl_Channel channel;
  struct PakvolSource* source;
  // Where Pakvol_WritePage and Pakvol_ReadPage read or write next.
  Tcl_WideInt cursor;
  int useEndOffset;
  Tcl_WideInt endOffset;
  int hashKind;  // 0 md5, 1 crc32
  int tablesCurrent;
  int indexChanged;
  Tcl_WideInt dataOffset;
  int pageCount;
  int tableCapacity;
  int* pageSizes;
  unsigned char* pageDigests;
  Tcl_Obj* indexBlob;  // never NULL
  int isAside;
  Pakvol_Pages* asidePages;
  PakvolPageCache cache;

  // Beyond the stored state: parties holding plain pointers to this object,
  // and whether a write to the file failed (a close then reports an error).
  Pakvol_PagesUser* users;
  int writeFailed;
  // The reason that every later commit and close reports again, with
  // writeFailed: of the first page record of this write session that could
  // not be written (the session then never commits; a rollback ends it), or
  // of the close or rollback that failed and ended the object. No reason
  // while there is none.
  Pakvol_Failure keptFailure;

  // Write safety (lock.h, journal.h): the path the archive was opened by,
  // whether this write session's rollback journal is on the disk, and the
  // end offset of the last committed archive (0 while there is none).
  Tcl_Obj* filePath;
  int journalOpen;
  Tcl_WideInt committedEnd;
  // The bytes that followed the committed archive in the file when this
  // session began (a byte array, or NULL when nothing did): the commit
  // writes them again after the new trailer, since the session's pages may
  // overwrite them.
  Tcl_Obj* following;
  int wroteFile;       // a session of this object wrote into the file
  Tcl_Obj* namedPath;  // filePath made absolute at the open, or NULL

  // Derived from the page tables at load and kept current by every append,
  // so that neither finding a page's offset nor finding the pages of a digest
  // depends on how many pages there are. Never written to the file.
  Tcl_WideInt* pageEnds;      // bytes of records 0..i, i.e. pageSizes summed; tableCapacity entries
  PakvolDigestIndex digests;  // over pageDigests; room for tableCapacity pages

  // Checks pages against their digests when enabled (pagesVerify.h).
  PakvolVerifier verifier;
  // The PakvolReadFailure of the last failed page read asked of this object
  // (aside pages included).
  int readFailure;

  // Worker threads (pagesWork.h): how many were asked for (0 none) and the
  // pool, started by the first add that can use it. The last pages added,
  // PakvolWorkPending of them, may still be in the queue: numbered, with
  // their digests in the tables, but with no record, size or end yet.
  int threads;
  PakvolWork* work;
  int writingQueued;  // set while queued records are being written
  // Pages being decoded ahead of their readers by workers of its own; the
  // finished ones go into the cache (Pakvol_PagesPrefetch).
  PakvolWork* readWork;
  // Pages added to an object that held none, while every add can go to the
  // workers with MD5 digests: each is found among the earlier ones by a fast
  // hash of its bytes (`fastDigests`, 16 bytes per page, and its index), so
  // that the workers make its MD5, which enters the tables and `digests`
  // when its record is written. fastState: 0 not decided yet, 1 so, -1 no
  // longer (every MD5 is then known and in `digests`).
  int fastState;
  unsigned char* fastDigests;  // tableCapacity entries while fastState is 1
  PakvolDigestIndex fastIndex;
  // Why the last failed operation did, in full (failure.h): the reason (a
  // failed read's is readFailure's), the page, the errno, a failed command's
  // error. Page adds and gets, head and tail reads, close and commit clear
  // it first; the command layer words it.
  Pakvol_Failure failure;
  int existing;  // opened with `existing`: a file without an archive was refused
  // The trailer of the archive as it was loaded (found 0: a new archive was
  // started): its index record's stored size, page count and method code.
  struct {
    int found;
    int indexSize;
    int pageCount;
    int compression;
  } trailer;

  // Reads from other threads (pagesShared.h): the thread that opened the
  // object; the lock over the tables' growth, `written`, the source pointer
  // and the reading settings as other threads see them; the count of pages
  // whose records are on file with their final sizes (the queued ones are
  // not); and the cache of plain buffers those reads share.
  // Set by a holder that makes every call on the object one at a time (a
  // mount, under its lock): adds may then come from any thread when none
  // runs a script (Pakvol_PagesSetSerialized).
  int serialized;
  Tcl_ThreadId owner;
  Tcl_Mutex tableLock;
  int written;
  PakvolSharedCache shared;
};

// How to open an archive: every setting of ::pakvol::pages, and what an aside
// inherits from its main object. Pakvol_PagesOptionsInit gives the defaults
// (zero, and zlib compression); fields added later default to zero there.
typedef struct Pakvol_PagesOptions {
  int readOnly;
  int compression;                 // the PakvolMethod of new records
  const unsigned char* signature;  // 7 bytes, or NULL for the default signature
  int useEndOffset;                // endOffset is given, not searched for
  Tcl_WideInt endOffset;
  int isAside;               // numbers handed out carry the aside bit
  Tcl_Obj* compressCommand;  // Tcl lists, or NULL; borrowed for the call
  Tcl_Obj* decompressCommand;
  int hashKind;            // digests of new pages: 0 md5, 1 crc32
  int cacheSize;           // cache slots, clamped to 0..PAKVOL_CACHE_SLOTS
  int maxPageSize;         // no page decodes to more bytes; 0: the default
  int verify;              // check pages against their digests when first decoded
  int threads;             // worker threads for new pages: 0 none, negative one per core
  int level;               // of the built-in compressor; 0 its default
  int existing;            // refuse a file without an archive (and create none)
  Tcl_WideInt cacheBytes;  // bytes of pages the cache may hold; 0 no bound
  // A remote archive (http.h) to read instead of a file: handed over to the
  // object, which closes it, also when the open fails. The object is then
  // read-only, holds no lock and no journal, and its file name is only
  // what it is called by (an address without secrets). NULL: a file.
  struct PakvolSource* source;
} Pakvol_PagesOptions;

void Pakvol_PagesOptionsInit(Pakvol_PagesOptions* options);
// The options of an aside for `pages`: its compression method and level, hash
// kind and reading settings (page size limit, verification), read-write, the default signature, no
// end offset, no custom commands. Every setting that an aside must share with its main object is
// copied here.
void Pakvol_PagesAsideOptions(Pakvol_Pages* pages, Pakvol_PagesOptions* options);

// Creation and life cycle. Open returns an object owned by the caller until
// Pakvol_PagesFini, or NULL (no message is left in interp). Init is the same
// with the settings as arguments (hash kind md5, cache size 0).
Pakvol_Pages* Pakvol_PagesOpen(Tcl_Interp* interp, Tcl_Obj* fileName,
                               const Pakvol_PagesOptions* options);
Pakvol_Pages* Pakvol_PagesInit(Tcl_Interp* interp, Tcl_Obj* fileName, int readOnly, int compression,
                               const unsigned char* signature, int useEndOffset,
                               Tcl_WideInt endOffset, int isAside, Tcl_Obj* compressCommand,
                               Tcl_Obj* decompressCommand);
// Commits (see Commit) and closes; writeFailed is set, with the reason, when
// the commit could not be made. A session in which a page record could not
// be written is not committed: the archive goes back to its last commit, and
// every later close and commit fails with that first page's reason.
Tcl_WideInt Pakvol_PagesClose(Pakvol_Pages* pages);
// Makes everything written so far durable without closing: writes the
// tables, the index record and the trailer when anything changed, syncs the
// archive and ends the write session (its journal goes). The object stays
// open and keeps its lock; the next write begins a new session. Returns the
// end offset. writeFailed is set, with the reason, when it fails, and the
// archive on disk stays at its last commit: a failed tail (tables, index
// record, trailer, sync) leaves the session open for the next commit to
// write again, and writeFailed is cleared by one that succeeds; a session in
// which a page record could not be written (a queued one too) never commits,
// every later commit failing with that first page's reason (keptFailure)
// until Pakvol_PagesRollBack ends the session.
Tcl_WideInt Pakvol_PagesCommit(Pakvol_Pages* pages);
// Ends the object without a commit: what was written since the last commit
// is undone (the archive is put back as it was then, by its journal) and the
// object is closed, writing nothing. Returns the end offset of the last
// commit (0 when there was none); writeFailed is set, with the reason, when
// the archive could not be put back (its journal then stays for the next
// read-write open), and cleared otherwise, with any failed session's kept
// reason.
Tcl_WideInt Pakvol_PagesRollBack(Pakvol_Pages* pages);
// Ends every still open archive of the chain (the object, then its asides)
// with `end` (Pakvol_PagesClose, Pakvol_PagesCommit or
// Pakvol_PagesRollBack): 1 when one of them could not be written, with the
// reason of the first that could not moved into `failure`; else 0.
int Pakvol_PagesEndChain(Pakvol_Pages* pages, Tcl_WideInt (*end)(Pakvol_Pages*),
                         Pakvol_Failure* failure);
void Pakvol_PagesFini(Pakvol_Pages* pages);

Tcl_Obj* Pakvol_PagesGetIndex(Pakvol_Pages* pages);  // borrowed
void Pakvol_PagesSetIndex(Pakvol_Pages* pages, Tcl_Obj* blob);
void Pakvol_PagesSetAside(Pakvol_Pages* pages, Pakvol_Pages* aside);

// Head and tail bytes, and their MD5 as 32 upper-case hex digits: new, or NULL.
Tcl_Obj* Pakvol_PageGetHead(Pakvol_Pages* pages);
Tcl_Obj* Pakvol_PageGetTail(Pakvol_Pages* pages);
Tcl_Obj* Pakvol_PageGetHeadMD5(Pakvol_Pages* pages);
Tcl_Obj* Pakvol_PageGetTailMD5(Pakvol_Pages* pages);
// The end of the pages region, where the tables begin: the data offset plus
// every stored size. Pakvol_GetFilesize is the same under its older name,
// which is not the size of any file.
Tcl_WideInt Pakvol_PagesRegionEnd(Pakvol_Pages* pages);
// The end of the pages region. Pages still in the worker queue are not in
// it: Pakvol_PagesFlushPending first.
Tcl_WideInt Pakvol_GetFilesize(Pakvol_Pages* pages);

// Page records of this object, through its codec (pagesCompr.h).
// Builds the built-in compression words (REQUIRES: pages->interp is set);
// Fini releases them and the custom commands.
void Pakvol_PagesInitCompr(Pakvol_Pages* pages);
void Pakvol_PagesFiniCompr(Pakvol_Pages* pages);
// Installs the custom commands; TCL_ERROR, with nothing stored and no message
// left, when either list cannot be parsed.
int Pakvol_SetCompressCommands(Pakvol_Pages* pages, Tcl_Obj* compressCommand,
                               Tcl_Obj* decompressCommand);
// Writes one record for `data` at the object's cursor with the object's
// method, moves the cursor past it and returns its stored size (0 for empty
// data, which writes nothing). A failed compression stores the page
// uncompressed; a failed write marks writeFailed. May run scripts.
int Pakvol_WritePage(Pakvol_Pages* pages, Tcl_Obj* data);
// Reads the record of stored size `size` at the object's cursor and moves
// the cursor past it: the decoded page, handed over, or NULL. May run
// scripts.
Tcl_Obj* Pakvol_ReadPage(Pakvol_Pages* pages, int size);

// Page store. Pages are added on the object's own thread only (the one that
// opened it), which makes the adds one at a time while other threads read
// (pagesShared.h); elsewhere an add fails with PAKVOL_REASON_THREAD.
int Pakvol_PageAdd(Pakvol_Pages* pages, Tcl_Obj* data);        // page number or -1
Tcl_Obj* Pakvol_PageGet(Pakvol_Pages* pages, int index);       // borrowed, or NULL
void Pakvol_PagesSetCacheSize(Pakvol_Pages* pages, int size);  // clamps to 0..256

// Tells the object that its holder makes every call on it one at a time,
// from whatever thread (a mount under its lock): adds from threads other
// than the object's own are then allowed when no add runs a script. For the
// object and its aside.
void Pakvol_PagesSetSerialized(Pakvol_Pages* pages, int serialized);

// Worker threads. SetThreads asks for n threads (0 none, negative one per
// processor core), after writing the pages already queued; new zlib pages
// are then encoded by them while ::zlib is Tcl's own command, and every
// other add runs on the calling thread. FlushPending waits for the queued
// pages and writes their records in page order; 0 when one of them could not
// be written, which stays queued for the next try (the session has failed,
// though: see Commit). Commit, close and
// anything that needs the whole pages region (tables, filesize) flush first;
// a close whose queued pages cannot be written puts the archive back as it
// was at its last commit.
void Pakvol_PagesSetThreads(Pakvol_Pages* pages, int n);
int Pakvol_PagesFlushPending(Pakvol_Pages* pages);
// Read-ahead: asks the worker threads to decode page `number` (a page of
// this object, not of its aside) into the cache before it is asked for.
// Does nothing without threads or a cache, for a page cached, queued or
// empty, or one whose record needs a script (custom, or a ::zlib that is
// not Tcl's own). A decode that fails or does not match its digest leaves
// the page to be read, and its failure reported, as if never asked for.
void Pakvol_PagesPrefetch(Pakvol_Pages* pages, int number);
// Sets the hash kind of new digests (0 md5, 1 crc32) in the object and its
// aside chain, so that the pages an aside stores carry the same kind.
void Pakvol_PagesSetHashKind(Pakvol_Pages* pages, int hashKind);

// Where the tables end and the index record begins (the tables start at
// Pakvol_PagesRegionEnd).
Tcl_WideInt Pakvol_PagesTablesEnd(Pakvol_Pages* pages);

// What the tables say of one page, and the method byte of its record.
typedef struct Pakvol_PageInfo {
  int storedSize;               // its record's size in the file; 0: an empty page, no record
  int method;                   // the record's method byte, or -1 for an empty page
  Tcl_WideInt offset;           // the file offset of its record
  const unsigned char* digest;  // 16 bytes, borrowed: valid until the next change of the object
} Pakvol_PageInfo;

// Fills *info for page `index` (the aside bit reaches the aside) and returns
// 1; 0 with the reason in pages->failure (NOPAGE, IO, CLOSED, PAGE). Reads one
// byte of the file; a page still being encoded is written first.
int Pakvol_PagesPageInfo(Pakvol_Pages* pages, int index, Pakvol_PageInfo* info);
// Sets the reading settings (-maxpagesize, -verify) in the object and its
// aside chain.
void Pakvol_PagesSetReadSettings(Pakvol_Pages* pages, int maxPageSize, int verify);

// Users (see Pakvol_PagesUser). Attach links `user` to `pages` (NULL leaves
// it unattached); REQUIRES: `user` is not attached to any object. Detach
// unlinks it and sets its `pages` to NULL; detaching an unattached user (one
// whose object was freed) does nothing.
void Pakvol_PagesAttachUser(Pakvol_Pages* pages, Pakvol_PagesUser* user);
void Pakvol_PagesDetachUser(Pakvol_PagesUser* user);

}  // extern "C"

struct PakvolOpenStatus;
// The 7 signature bytes that end the trailer of every archive written here.
const unsigned char* PakvolDefaultSignature();
// Pakvol_PagesOpen with the reason of a failure in *status (lock.h) and, when
// that is kOpenFailed, in full in *failure (when not NULL): no archive, a
// damaged trailer, tables or index record, an I/O error, a bad command list.
// A read-write object takes the archive's writer lock and first rolls back
// what a crashed writer left; a read-only one reads the last committed state
// even while another process writes the archive.
Pakvol_Pages* PakvolPagesOpenStatus(Tcl_Interp* interp, Tcl_Obj* fileName,
                                    const Pakvol_PagesOptions* options, PakvolOpenStatus* status,
                                    Pakvol_Failure* failure);

#endif  // PAKVOL_PAGES_H_
