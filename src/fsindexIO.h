// The index's metadata table and its export form: the byte array into which
// a whole index (tree and metadata) is written, stored by archives as their
// index blob, and from which an index is rebuilt.
//
// Export layout, all integers big-endian:
//   "PKV2.200"                         8-byte signature
//   directory record of the root       4-byte child count, then each child:
//     child record                       1-byte name length n, n name bytes, a 0 byte,
//                                        8-byte mtime, 4-byte chunk count (-1: directory),
//                                        then the directory's own record at once, or
//                                        12 bytes (page, offset, size) per chunk
//   metadata section                   4-byte item count, then per item a 4-byte
//                                      length L = key length + 1 + value length,
//                                      the key, a 0 byte, the value's bytes
// The tree is written depth-first, children in listing order (fsindex.h).
//
// A checked export (PakvolFsindexToObjectChecked) ends with one more item,
// after the counted ones and not counted: the key "pakvol.indexdigest" and
// as its value the 16-byte MD5 of every byte of the export before the item.
// A reader of the format stops after the counted items and never sees it;
// this import checks it before reading anything else and refuses the export
// when the digest does not match. The item never enters the metadata table,
// so an index never carries a digest of an older export along.
//
// Import is strict about the tree and lenient about the metadata: an export
// whose tree is cut short, whose counts reach past its end, or which the
// store refuses (a chunk count below -1, a name repeated with the other
// kind) is refused whole, like a wrong signature; a metadata section that is
// missing, cut, or holds a malformed item (negative length, no 0 byte) keeps
// the items before that point. Neither walk recurses, so the nesting depth
// of a tree is limited only by memory.
//
// No function here leaves a message in an interpreter.
#ifndef PAKVOL_FSINDEXIO_H_
#define PAKVOL_FSINDEXIO_H_

#include <tcl.h>

#include "fsindex.h"

extern "C" {

// The value under the key, borrowed (keep it only with your own reference),
// or NULL when the key is absent.
Tcl_Obj* Pakvol_FsindexGetMetadata(Pakvol_Fsindex* index, const char* key);
// Stores value under the key with a reference of the table's own, releasing
// the value it held before (after taking the new one: storing the held object
// again is safe).
void Pakvol_FsindexSetMetadata(Pakvol_Fsindex* index, const char* key, Tcl_Obj* value);
// 1 when the key was present and is now gone (its value released), else 0.
int Pakvol_FsindexUnsetMetadata(Pakvol_Fsindex* index, const char* key);

// A new byte-array object (no reference held) with the export of the whole
// index. Values are written in their byte-array form. NULL only when the
// export would not fit one byte array (2 GiB); nothing else fails.
Tcl_Obj* Pakvol_FsindexToObject(Pakvol_Fsindex* index);
// A new index rebuilt from an export, owned by the caller until
// Pakvol_FsindexFini, or NULL when the export is refused.
// Keeps no reference to the object and copies what it needs out of it.
Pakvol_Fsindex* Pakvol_FsindexFromObject(Tcl_Obj* object);

}  // extern "C"

// Pakvol_FsindexFromObject that says why an export is refused: *why, a static
// string, is "it does not start with the index signature", "it ends inside
// its directory tree", "a negative chunk count", "it holds an entry that
// cannot be stored" or "it does not match its digest". The new index's
// `checked` is 1 when the export ended with a digest item that matched.
// With wholeNames, a name whose bytes hold a 0 byte is kept whole, each 0
// byte read as C0 80 (U+0000), instead of ending there.
Pakvol_Fsindex* PakvolFsindexImport(Tcl_Obj* object, const char** why, bool wholeNames = false);

// Pakvol_FsindexToObject followed by the digest item described above; NULL
// when the export would not fit one byte array.
Tcl_Obj* PakvolFsindexToObjectChecked(Pakvol_Fsindex* index);

#endif  // PAKVOL_FSINDEXIO_H_
