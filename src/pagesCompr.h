// Page records and the compression commands behind them.
//
// A page record is one method byte followed by the payload:
//   0    none    the page bytes themselves
//   1    zlib    a raw deflate stream made by ::zlib (or ::vfs::zip -nowrap 1)
//   255  custom  the output of the object's own compression command
// Its stored size is the payload length + 1; an empty page has stored size 0
// and no record at all. Nothing here compresses by itself: methods 1 and 255
// evaluate Tcl commands in the pages object's interpreter, and every such
// evaluation leaves the interpreter's result as it found it.
//
// This module owns the command words kept in the pages object (built-in zlib
// words and the custom command lists). Records are read and written at the
// channel's current position; callers seek first. The archive layout around
// the records belongs to pages.h.
#ifndef PAKVOL_PAGESCOMPR_H_
#define PAKVOL_PAGESCOMPR_H_

#include <tcl.h>

#include "common.h"
#include "pages.h"

extern "C" {

// Chooses between ::zlib and ::vfs::zip once, by whether ::zlib exists in the
// object's interpreter now, and builds the built-in command words.
// REQUIRES: pages->interp is set.
void Pakvol_PagesInitCompr(Pakvol_Pages* pages);
// Releases the built-in words and the custom command arrays.
void Pakvol_PagesFiniCompr(Pakvol_Pages* pages);
// Installs the custom compression and decompression commands (Tcl lists, or
// NULL for none; an empty list is none too). TCL_ERROR, with nothing stored
// and no message left, when either list cannot be parsed.
int Pakvol_SetCompressCommands(Pakvol_Pages* pages, Tcl_Obj* compressCommand,
                               Tcl_Obj* decompressCommand);

// Writes one record for `data` with the object's compression method and
// returns its stored size (0 for empty data, which writes nothing). A failed
// compression stores the page uncompressed; a failed channel write marks the
// object's writeFailed. May run scripts.
int Pakvol_WritePage(Pakvol_Pages* pages, Tcl_Obj* data);
// Reads the record of stored size `size` and returns the decoded page with
// one reference owned by the caller, or NULL when the record is short,
// has an unknown method, or its decompression fails. May run scripts.
Tcl_Obj* Pakvol_ReadPage(Pakvol_Pages* pages, int size);

}  // extern "C"

// ---------------------------------------------------------------------------
// Shared with pages.cc, not exported.

// A record encoded in memory, so that the scripts that make it run before the
// caller seeks and writes: a command that reads or writes the same archive
// then cannot move the channel under a half-written record.
struct PakvolRecord {
  int method = 0;  // 0, 1 or 255; stays 0 for empty data
  ObjRef payload;  // NULL for empty data
  int storedSize = 0;
};

// Encodes `data` with the object's method (`compress` 0 forces method 0 and
// runs no script).
void PakvolEncodeRecord(Pakvol_Pages* pages, Tcl_Obj* data, int compress, PakvolRecord* record);
// Writes an encoded record at the channel's position. Returns its stored size,
// or -1 when the channel is closed or a write failed. Does not flush.
int PakvolWriteRecord(Pakvol_Pages* pages, const PakvolRecord* record);

// Evaluates prefix[0..prefixCount) followed by `data` at global level in the
// object's interpreter and returns the command's result with one reference
// owned by the caller, or NULL when it did not return TCL_OK. The caller's
// result is set back in any case. The words are copied into a vector of this
// call's own, so a command that runs the same evaluation again (or frees the
// stored words) cannot change the vector Tcl is still using.
Tcl_Obj* PakvolPagesEval(Pakvol_Pages* pages, Tcl_Obj* const* prefix, int prefixCount,
                         Tcl_Obj* data);

// Takes over a reference that a function above handed to its caller.
inline ObjRef PakvolAdopt(Tcl_Obj* obj) {
  ObjRef held(obj);
  if (obj != nullptr) Tcl_DecrRefCount(obj);
  return held;
}

#endif  // PAKVOL_PAGESCOMPR_H_
