// Modes and symbolic links of a mount: the index metadata item pakvol.attrs
// (formats.md), held as a table from an entry's path below the mount point
// ("a/b") to its permission bits and, for a link, its target; how a path is
// resolved through the links stored; and the -permissions values the native
// filesystem takes.
//
// Entries absent from the table are directories 0755 and files 0644 (links
// 0777); entries with the default mode and no link are left out of the item.
//
// Ownership (in common.h's words): the table owns its records and their
// targets; Tcl_Obj results are new.
#ifndef PAKVOL_MOUNTATTRS_H_
#define PAKVOL_MOUNTATTRS_H_

#include <tcl.h>

#include "fsindex.h"

struct PakvolAttrs {
  Tcl_HashTable table;  // path -> PakvolAttr*
  // A folder's path -> how many paths of the table lie below it (a number
  // in the value), for the folders with at least one: a path with none
  // below it is found without a pass over the table.
  Tcl_HashTable below;
  // The index whose entries the paths name (set by PakvolAttrsLoad, cleared
  // by the mount when it frees the index), through which the paths below a
  // folder are found by walking the folder's entries; NULL: a pass over the
  // table finds them.
  Pakvol_Fsindex* index = nullptr;
  int links = 0;  // links in the table: 0 when no path needs resolving
  // Paths visited by passes over the whole table, ever: what removing or
  // moving one entry costs beyond its own look-ups.
  Tcl_WideInt visited = 0;
  // The mount point (the mount's reference), or NULL: a link's absolute
  // target at or below it lies in the archive.
  Tcl_Obj* point = nullptr;
};

struct PakvolAttr {
  int mode;       // -1: the default
  Tcl_Obj* link;  // the target as given, one reference; NULL for no link
};

// Links followed while resolving one path before it counts as a loop.
#define PAKVOL_ATTRS_MAX_HOPS 40

void PakvolAttrsInit(PakvolAttrs* attrs);
void PakvolAttrsFini(PakvolAttrs* attrs);
// Reads the item of `index`, skipping what it does not describe, and keeps
// `index` as the one whose entries the paths name.
void PakvolAttrsLoad(PakvolAttrs* attrs, Pakvol_Fsindex* index);
// The item, sorted by path: new, or NULL when every entry has its defaults.
Tcl_Obj* PakvolAttrsItem(PakvolAttrs* attrs);

// The record of a path, or NULL.
PakvolAttr* PakvolAttrsFind(PakvolAttrs* attrs, const char* path);
// The link target of a path, borrowed, or NULL.
Tcl_Obj* PakvolAttrsLink(PakvolAttrs* attrs, const char* path);
// The permission bits of the entry at path.
int PakvolAttrsMode(PakvolAttrs* attrs, const char* path, bool isDirectory);
void PakvolAttrsSetMode(PakvolAttrs* attrs, const char* path, bool isDirectory, int mode);
void PakvolAttrsSetLink(PakvolAttrs* attrs, const char* path, Tcl_Obj* target);
// Forgets the attributes of path and of every path below it.
void PakvolAttrsDrop(PakvolAttrs* attrs, const char* path);
// Moves the attributes of path, and of everything below it, to newPath.
void PakvolAttrsMove(PakvolAttrs* attrs, const char* path, const char* newPath);
// Copies the attributes of path, and of everything below it, to newPath.
void PakvolAttrsCopy(PakvolAttrs* attrs, const char* path, const char* newPath);

// What resolving a path gave.
enum PakvolResolved {
  kResolvedEntry,     // *real is the index path (which may not exist)
  kResolvedDangling,  // the path ends in a link that cannot be followed: *real is the link
  kResolvedMissing,   // a link on the way cannot be followed (ENOENT)
  kResolvedLoop       // more than PAKVOL_ATTRS_MAX_HOPS links (ELOOP)
};
// The index path (a new string object, "" for the root) that the path below the
// mount point names, following links on its way, and at its end when
// followLast. A link that cannot be followed (its target is absolute or
// leaves the archive, is missing, or is a directory the path has passed
// through) is no directory.
PakvolResolved PakvolAttrsResolve(PakvolAttrs* attrs, Pakvol_Fsindex* index, const char* path,
                                  bool followLast, Tcl_Obj** real);

// A path string ("a/b", "" the root) as the index's component list: new.
Tcl_Obj* PakvolAttrsComponents(const char* path);

// A value of -permissions as the native filesystem reads it: an integer (0644
// and 0o644 in octal), the nine letters of ls, or chmod's symbolic changes.
// TCL_ERROR with the native message in interp.
int PakvolAttrsParseMode(Tcl_Interp* interp, Tcl_Obj* value, int old, bool isDirectory, int* mode);

#endif  // PAKVOL_MOUNTATTRS_H_
