// Page records and the compression commands behind them.
//
// A page record is one method byte followed by the payload:
//   0    none    the page bytes themselves
//   1    zlib    a raw deflate stream made by ::zlib (or ::vfs::zip -nowrap 1)
//   2    zstd    one zstd frame, made and decoded in C (pagesCodec.h)
//   255  custom  the output of the object's own compression command
// Its stored size is the payload length + 1; an empty page has stored size 0
// and no record at all. Method 1 runs in C (pagesCodec.h) while the built-in
// words name Tcl's own ::zlib; otherwise methods 1 and 255 evaluate Tcl
// commands in the codec's interpreter, and every such evaluation leaves the
// interpreter's result as it found it.
//
// This module owns the codec record below: the command words of one pages
// object (built-in zlib words and the custom command lists). It knows
// nothing of the pages object or the archive around the records (pages.h,
// which also has the exported record functions that take a pages object).
// Records are read and written at given offsets of a byte source (source.h):
// no file position is involved.
//
// Ownership (in common.h's words): every Tcl_Obj* returned here is handed
// over; the codec holds one reference to each word it stores.
#ifndef PAKVOL_PAGESCOMPR_H_
#define PAKVOL_PAGESCOMPR_H_

#include <tcl.h>

#include <climits>

#include "common.h"
#include "failure.h"
#include "format.h"
#include "source.h"

// Words of the built-in command: up to 5 before the data, and the data slot.
#define PAKVOL_ZLIB_WORDS 6

// The record methods are format.h's PakvolMethod.

// The commands that encode and decode the records of one pages object.
struct PakvolCompr {
  Tcl_Interp* interp;  // every command runs here
  Tcl_Obj* zlibCompressWords[PAKVOL_ZLIB_WORDS];
  Tcl_Obj* zlibDecompressWords[PAKVOL_ZLIB_WORDS];
  int zlibDataIndex;              // 2 (::zlib) or 5 (::vfs::zip)
  int zlibWordCount;              // 3 or 6
  int customCompressCount;        // words including the data slot; 0: none
  Tcl_Obj** customCompressWords;  // NULL-terminated at rest, or NULL
  int customDecompressCount;
  Tcl_Obj** customDecompressWords;
  int level;        // of the built-in compressors; -1 is each one's default
  int maxPageSize;  // no page record decodes to more bytes
  int readFailure;  // PakvolReadFailure of the last record read
  int readErrno;    // with kReadIO, the error number
  // With kReadIO from a remote archive (PAKVOL_REASON_HTTP): that reason and
  // its detail word, readErrno the status or the transport's code; else 0.
  int readSourceReason;
  const char* readDetail;
  int readMethod;  // the method byte of the last record read (once it was read)
  // With kReadCommand, the failed custom decompression command's error as
  // {returnOptions message}; NULL otherwise. One reference held.
  Tcl_Obj* readCommandError;
  // Compressions whose command failed, each leaving its page stored as it
  // is, and the error of the last of them ({returnOptions message}, or NULL).
  int compressFailures;
  Tcl_Obj* compressError;
};

// Why a record (or a page) could not be read: the reasons of failure.h, so
// that the command layer words them as every other failure.
enum PakvolReadFailure {
  kReadOk = PAKVOL_REASON_NONE,
  kReadMissing = PAKVOL_REASON_NOPAGE,     // no such page
  kReadDamaged = PAKVOL_REASON_PAGE,       // a short record, or a stream that does not decode
  kReadMethod = PAKVOL_REASON_METHOD,      // a method byte this codec cannot decode
  kReadTooLarge = PAKVOL_REASON_TOOLARGE,  // the record would decode past its limit
  kReadDigest = PAKVOL_REASON_DIGEST,      // the decoded page does not match its digest
  kReadIO = PAKVOL_REASON_IO,              // a read error; readErrno holds its errno
  kReadCommand = PAKVOL_REASON_COMMAND,    // the custom decompression command failed
  kReadClosed = PAKVOL_REASON_CLOSED       // the archive is closed
};

// What a page may decode to unless the opener says otherwise: far above any
// page the mount driver writes, and small enough that a damaged or hostile
// record costs little memory.
const int kPakvolDefaultMaxPageSize = 64 << 20;
// Tcl cannot grow a value past 2 GiB (it ends the process instead), so no
// limit goes above this.
const int kPakvolMaxDecoded = INT_MAX - (1 << 20);

// Chooses between ::zlib and ::vfs::zip once, by whether ::zlib exists in
// `interp` now, and builds the built-in command words; no custom commands.
void PakvolComprInit(PakvolCompr* compr, Tcl_Interp* interp);
// Releases the built-in words and the custom command arrays.
void PakvolComprFree(PakvolCompr* compr);
// Installs the custom compression and decompression commands (Tcl lists, or
// NULL for none; an empty list is none too). TCL_ERROR, with nothing stored
// and no message left, when either list cannot be parsed.
int PakvolComprSetCommands(PakvolCompr* compr, Tcl_Obj* compressCommand,
                           Tcl_Obj* decompressCommand);

// A record encoded in memory, so that the scripts that make it run before the
// caller seeks and writes: a command that reads or writes the same archive
// then cannot move the channel under a half-written record.
struct PakvolRecord {
  int method = kPakvolMethodNone;  // a PakvolMethod; stays none for empty data
  ObjRef payload;                  // NULL for empty data
  int storedSize = 0;              // -1: no record can be made (data without bytes, or too long)
};

// Encodes `data` with `method` (any method but 1 and 255 runs no script and
// stores the bytes as they are). A failed or unprofitable compression gives
// method 0. May run scripts.
void PakvolEncodeRecord(PakvolCompr* compr, Tcl_Obj* data, int method, PakvolRecord* record);
// Writes an encoded record at `offset` of the source. Returns its stored
// size, or -1 when the source is NULL, the record cannot be made or a write
// failed (the source's reason then in *failure).
int PakvolWriteRecord(PakvolSource* source, Tcl_WideInt offset, const PakvolRecord* record,
                      Pakvol_Failure* failure);
// Writes a record of `method` whose payload is payload[0..length) (the page
// bytes themselves for method 0) at `offset`; its stored size, or -1.
// REQUIRES: length > 0.
int PakvolWriteRecordBytes(PakvolSource* source, Tcl_WideInt offset, int method,
                           const unsigned char* payload, Tcl_Size length, Pakvol_Failure* failure);
// Reads the record of stored size `size` at `offset` of the source and
// returns the decoded page handed over, or NULL when the
// source is NULL, the record is short, has an unknown method, its
// decompression fails or gives no byte sequence (Tcl 9), or it would
// decode to more than `limit` bytes; compr->readFailure says which (with
// readErrno and readCommandError). May run scripts.
Tcl_Obj* PakvolReadRecordWithin(PakvolCompr* compr, PakvolSource* source, Tcl_WideInt offset,
                                int size, Tcl_WideInt limit);
// The same for a page: at most PakvolComprDecodeLimit(compr) bytes.
Tcl_Obj* PakvolReadRecord(PakvolCompr* compr, PakvolSource* source, Tcl_WideInt offset, int size);

// Whether the codec's built-in words name ::zlib and ::zlib is Tcl's own
// command at this moment: method 1 then runs in C, with the same result.
int PakvolZlibIsBuiltin(const PakvolCompr* compr);

// The most bytes one page record may decode to: the codec's maxPageSize.
// Every decoder checks against it, the built-in ones as they decode.
Tcl_WideInt PakvolComprDecodeLimit(const PakvolCompr* compr);
// The most bytes the index record of stored size `storedSize` may decode to.
// It is read while the archive opens, before anything tells the archive's
// page size: the default page limit or 64 times its stored size, whichever
// is more (an index of many files compresses far less).
Tcl_WideInt PakvolIndexDecodeLimit(int storedSize);

// Evaluates prefix[0..prefixCount) followed by `data` at global level in
// `interp` and returns the command's result, handed over, or NULL when it did
// not return TCL_OK; the command's error (return options and message) then
// goes to `failure` unless that is NULL. The caller's interpreter state is set
// back in any case. The words are copied into a vector of this call's own, so
// a command that runs the same evaluation again (or frees the stored words)
// cannot change the vector Tcl is still using.
Tcl_Obj* PakvolEval(Tcl_Interp* interp, Tcl_Obj* const* prefix, int prefixCount, Tcl_Obj* data,
                    Pakvol_Failure* failure);

#endif  // PAKVOL_PAGESCOMPR_H_
