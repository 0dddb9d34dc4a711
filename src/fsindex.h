// The index tree: the in-memory catalogue of one archive, a tree of directory
// and file entries under a root directory, held by an index object together
// with its metadata table (whose operations and export form are fsindexIO's).
//
// This module owns the entry record and the index object and the operations
// that create, find, replace, remove and list entries by path. It never
// touches a file and leaves no message in any interpreter: failures are NULL
// or 0 results that change nothing, and the callers word them.
//
// A path is a Tcl list whose elements are the path's components, outermost
// first; the empty list names the root. Names are exact byte strings: case
// matters and no name (not even "." or "..") is special. No intermediate
// directory is ever created: a parent must exist before a child can be set.
//
// Ownership (in common.h's words): the index owns the root, every directory owns its children, and
// freeing a directory frees its whole subtree. Entries handed out by Get, Set,
// SetInDirectory and List are borrowed: valid until that entry is replaced or
// removed, or the index is freed. Arrays returned by List are the caller's.
//
// Depth: freeing walks the tree with an explicit stack on the heap, never by
// recursion, so a tree of any depth (a script can nest directories one level
// at a time) is freed without touching the limits of the C stack.
#ifndef PAKVOL_FSINDEX_H_
#define PAKVOL_FSINDEX_H_

#include <tcl.h>

#include <cstddef>

#include "common.h"

extern "C" {

// Names longer than this are refused: the length travels in one byte.
#define PAKVOL_FSINDEX_MAX_NAME 255
// A directory keeps up to 7 children in its 8 inline slots; the eighth child
// moves them all into a string-keyed hash table, where they then stay.
#define PAKVOL_FSINDEX_SLOTS 8
#define PAKVOL_FSINDEX_DIRECTORY (-1)

typedef struct Pakvol_FsindexEntry Pakvol_FsindexEntry;

// The fields of a file entry. `chunks` points into the entry's own allocation
// and holds 3 x chunkCount integers: page, offset in the page, size.
typedef struct Pakvol_FsindexFileFields {
  Tcl_WideInt fileSize;  // sum of the chunks' sizes, each taken as signed 32-bit
  int* chunks;
} Pakvol_FsindexFileFields;

// The fields of a directory entry. The slots and the table share storage:
// promotion overwrites the slots with the table.
typedef struct Pakvol_FsindexDirFields {
  union {
    Pakvol_FsindexEntry* childSlots[PAKVOL_FSINDEX_SLOTS];  // isHashed 0; empty slot NULL
    Tcl_HashTable childTable;  // isHashed 1; key: child's name, value: child entry
  };
  unsigned char isHashed;
  int childCount;
} Pakvol_FsindexDirFields;

// One directory or file. A directory exactly when chunkCount is -1; the kind
// is fixed at allocation. One block holds the record (a file's record stops
// after its file fields), a file's chunks, and the name's storage.
struct Pakvol_FsindexEntry {
  char* name;                // NUL-terminated, Tcl's internal UTF-8 (no 0 byte inside)
  unsigned char nameLength;  // bytes in name, 0 to 255
  Tcl_WideInt mtime;         // stored, never interpreted
  int chunkCount;            // -1 for a directory
  union {
    Pakvol_FsindexFileFields file;
    Pakvol_FsindexDirFields dir;
  };
};

typedef struct Pakvol_Fsindex {
  Pakvol_FsindexEntry* root;  // a directory named "." with nameLength 0
  Tcl_HashTable metadata;     // string key -> Tcl_Obj*, one reference each
  int walkers;                // handle calls walking the tree while scripts run
  int checked;                // imported from an export whose digest it matched
} Pakvol_Fsindex;

// A new index, owned by the caller until Pakvol_FsindexFini: the root "." in
// slot form with no children and mtime 0, and an empty metadata table. Never
// fails.
Pakvol_Fsindex* Pakvol_FsindexInit(void);
// Frees the tree, releases every metadata value, frees the index.
void Pakvol_FsindexFini(Pakvol_Fsindex* index);

// Allocates an entry with room for a name of nameLength bytes and, unless
// chunkCount is -1, for 3 x chunkCount integers. NULL (nothing allocated) for
// a name length outside 0..255, a chunk count below -1, or a chunk count
// whose chunks would not fit one allocation. The caller copies the name and
// fills mtime (0 here) and, for a file, chunks (fileSize is 0 here). A
// directory starts empty, in table form when useTable is non-zero.
Pakvol_FsindexEntry* Pakvol_FsindexEntryAlloc(int nameLength, int chunkCount, int useTable);
// Frees an entry and, for a directory, its whole subtree. Does not unlink it.
void Pakvol_FsindexEntryFree(Pakvol_FsindexEntry* entry);

// The entry at the path, or NULL. The empty path gives the root.
Pakvol_FsindexEntry* Pakvol_FsindexGet(Pakvol_Fsindex* index, Tcl_Obj* path);
// The same for a path written with "/" between its components ("a/b/c";
// empty components are passed over), with no Tcl object made.
Pakvol_FsindexEntry* Pakvol_FsindexGetPath(Pakvol_Fsindex* index, const char* path);
// Creates or replaces the entry at the path (chunkCount -1: a directory) and
// returns it, linked into the tree with mtime and chunks still to be filled
// by the caller at once. NULL when the path is empty or not a list, its parent
// is missing or a file, the name is too long, or an entry of the other kind
// exists there (that entry then stays). Replacing a directory by a directory
// drops the old one's subtree.
Pakvol_FsindexEntry* Pakvol_FsindexSet(Pakvol_Fsindex* index, Tcl_Obj* path, int chunkCount);
// As Set, for the child `name` (nameLength bytes) of the directory `dir`.
// The index argument is not used.
Pakvol_FsindexEntry* Pakvol_FsindexSetInDirectory(Pakvol_Fsindex* index, Pakvol_FsindexEntry* dir,
                                                  const char* name, int nameLength, int chunkCount);
// 1 when the entry at the path (a file or an empty directory, never the
// root) was removed, else 0.
int Pakvol_FsindexUnset(Pakvol_Fsindex* index, Tcl_Obj* path);
// The children of the directory at the path as a NULL-terminated array the
// caller releases with ListFree; *count (when given) receives their number.
// Slot form lists in slot order, table form in the table's iteration order.
// NULL (count untouched) when there is no entry or it is a file.
Pakvol_FsindexEntry** Pakvol_FsindexList(Pakvol_Fsindex* index, Tcl_Obj* path, int* count);
void Pakvol_FsindexListFree(Pakvol_FsindexEntry** list);

}  // extern "C"

// The children of the directory `dir` in listing order, as Pakvol_FsindexList
// gives them (released with Pakvol_FsindexListFree). REQUIRES: dir is a
// directory.
Pakvol_FsindexEntry** PakvolFsindexChildren(Pakvol_FsindexEntry* dir, int* count);

// Visits a directory's children in listing order: slots 0 to 7 skipping
// holes, or the table's iteration order. A plain record, so walks keep
// cursors in a PakvolFsindexStack. REQUIRES: the directory gains and loses no
// children while a cursor walks it (freeing the children themselves is fine).
struct PakvolFsindexChildCursor {
  void Start(Pakvol_FsindexEntry* d);
  // The next child, or NULL after the last.
  Pakvol_FsindexEntry* Next();

  Pakvol_FsindexEntry* dir;
  int slot;
  Tcl_HashEntry* nextHash;
  Tcl_HashSearch search;
};

// A growable array on the allocator helpers, for walking trees without
// recursion. REQUIRES: T is a plain record (copied bytewise when it grows).
template <typename T>
class PakvolFsindexStack {
 public:
  PakvolFsindexStack() : items_(nullptr), size_(0), capacity_(0) {}
  PakvolFsindexStack(const PakvolFsindexStack&) = delete;
  PakvolFsindexStack& operator=(const PakvolFsindexStack&) = delete;
  ~PakvolFsindexStack() {
    if (items_) PakvolFree(items_);
  }
  // Returns the new top, to be filled by the caller.
  T* Push() {
    if (size_ == capacity_) {
      capacity_ = capacity_ ? 2 * capacity_ : 64;
      items_ = static_cast<T*>(PakvolRealloc(items_, capacity_ * sizeof(T)));
    }
    return &items_[size_++];
  }
  void Pop() { size_--; }
  // REQUIRES: not empty. Valid until the next Push.
  T* Top() { return &items_[size_ - 1]; }
  // REQUIRES: i below the number pushed and not popped.
  const T& At(size_t i) const { return items_[i]; }
  bool Empty() const { return size_ == 0; }

 private:
  T* items_;
  size_t size_;
  size_t capacity_;
};

#endif  // PAKVOL_FSINDEX_H_
