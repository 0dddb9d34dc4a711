// The index tree: entries, directories in slot or table form, path resolution.

#include "fsindex.h"

#include <climits>
#include <cstring>

namespace {

enum FindMode { FSINDEX_FIND_GET = 0, FSINDEX_FIND_SET = 1, FSINDEX_FIND_UNSET = 2 };

// A file's record ends after its file fields: a file never uses the larger
// directory fields that share the union, so it does not pay for them.
const size_t kFileRecordSize =
    offsetof(Pakvol_FsindexEntry, file) + sizeof(Pakvol_FsindexFileFields);
const size_t kDirRecordSize = sizeof(Pakvol_FsindexEntry);
static_assert(kFileRecordSize % sizeof(int) == 0, "chunks follow the file record aligned");

// The whole entry must fit one allocation whose size the allocator takes as
// a 32-bit count: the record, the chunks and the largest name's storage.
const int kMaxChunkCount = static_cast<int>((INT_MAX - kDirRecordSize - 264) / 12);

// The root's name is this constant; its own name storage stays unused.
char kRootName[] = ".";

inline bool IsDirectory(const Pakvol_FsindexEntry* e) {
  return e->chunkCount == PAKVOL_FSINDEX_DIRECTORY;
}

// An entry named by the first nameLength bytes at `name`, or NULL when the
// allocation refuses the length or the chunk count.
Pakvol_FsindexEntry* NewNamedEntry(const char* name, int nameLength, int chunkCount) {
  Pakvol_FsindexEntry* e = Pakvol_FsindexEntryAlloc(nameLength, chunkCount, 0);
  if (e == nullptr) return nullptr;
  std::memcpy(e->name, name, nameLength);
  e->name[nameLength] = '\0';
  return e;
}

// Decides a store over an existing child of the same name: a file may only
// replace a file and a directory only a directory. On refusal the new entry,
// which the directory step owns, is freed here and the old one stays.
bool MayReplace(const Pakvol_FsindexEntry* old, Pakvol_FsindexEntry* newEntry) {
  if (IsDirectory(old) == IsDirectory(newEntry)) return true;
  Pakvol_FsindexEntryFree(newEntry);
  return false;
}

// Removal takes files and empty directories only, so it never frees a subtree.
bool MayRemove(const Pakvol_FsindexEntry* child) {
  return !IsDirectory(child) || child->dir.childCount == 0;
}

// Moves the children of a full slot-form directory into its table, in slot
// order. The slots are saved first: the table is built over their storage.
void Promote(Pakvol_FsindexEntry* dir) {
  Pakvol_FsindexEntry* saved[PAKVOL_FSINDEX_SLOTS];
  std::memcpy(saved, dir->dir.childSlots, sizeof saved);
  dir->dir.isHashed = 1;
  Tcl_InitHashTable(&dir->dir.childTable, TCL_STRING_KEYS);
  for (Pakvol_FsindexEntry* child : saved) {
    if (child == nullptr) continue;
    int isNew;
    Tcl_HashEntry* h = Tcl_CreateHashEntry(&dir->dir.childTable, child->name, &isNew);
    Tcl_SetHashValue(h, child);
  }
}

Pakvol_FsindexEntry* FindInTable(Pakvol_FsindexEntry* dir, const char* name, int mode,
                                 Pakvol_FsindexEntry* newEntry) {
  Tcl_HashTable* table = &dir->dir.childTable;
  if (mode == FSINDEX_FIND_SET) {
    int isNew;
    Tcl_HashEntry* h = Tcl_CreateHashEntry(table, name, &isNew);
    if (isNew) {
      Tcl_SetHashValue(h, newEntry);
      dir->dir.childCount++;
      return newEntry;
    }
    Pakvol_FsindexEntry* old = static_cast<Pakvol_FsindexEntry*>(Tcl_GetHashValue(h));
    if (!MayReplace(old, newEntry)) return nullptr;
    Tcl_SetHashValue(h, newEntry);
    Pakvol_FsindexEntryFree(old);
    return newEntry;
  }
  Tcl_HashEntry* h = Tcl_FindHashEntry(table, name);
  if (h == nullptr) return nullptr;
  Pakvol_FsindexEntry* child = static_cast<Pakvol_FsindexEntry*>(Tcl_GetHashValue(h));
  if (mode == FSINDEX_FIND_GET) return child;
  if (!MayRemove(child)) return nullptr;
  Tcl_DeleteHashEntry(h);
  dir->dir.childCount--;
  Pakvol_FsindexEntryFree(child);
  return dir;  // signals success only
}

Pakvol_FsindexEntry* FindInSlots(Pakvol_FsindexEntry* dir, const char* name, int mode,
                                 Pakvol_FsindexEntry* newEntry) {
  Pakvol_FsindexEntry** slots = dir->dir.childSlots;
  int match = -1;
  int hole = -1;  // the lowest empty slot, wanted only when no child matches
  for (int i = 0; i < PAKVOL_FSINDEX_SLOTS; i++) {
    if (slots[i] == nullptr) {
      if (hole < 0) hole = i;
    } else if (std::strcmp(slots[i]->name, name) == 0) {
      match = i;
      break;
    }
  }
  if (mode == FSINDEX_FIND_GET) return match >= 0 ? slots[match] : nullptr;
  if (mode == FSINDEX_FIND_UNSET) {
    if (match < 0 || !MayRemove(slots[match])) return nullptr;
    Pakvol_FsindexEntry* child = slots[match];
    slots[match] = nullptr;
    dir->dir.childCount--;
    Pakvol_FsindexEntryFree(child);
    return dir;  // signals success only
  }
  if (match >= 0) {  // a replacement never promotes
    Pakvol_FsindexEntry* old = slots[match];
    if (!MayReplace(old, newEntry)) return nullptr;
    slots[match] = newEntry;
    Pakvol_FsindexEntryFree(old);
    return newEntry;
  }
  if (dir->dir.childCount >= PAKVOL_FSINDEX_SLOTS - 1) {
    Promote(dir);
    return FindInTable(dir, name, mode, newEntry);
  }
  slots[hole] = newEntry;
  dir->dir.childCount++;
  return newEntry;
}

// Applies the mode to `name` within one directory. In set mode this takes
// ownership of newEntry (named `name`): it is linked in or freed.
Pakvol_FsindexEntry* PakvolFsindexFindInDirectory(Pakvol_FsindexEntry* dir, const char* name,
                                                  int mode, Pakvol_FsindexEntry* newEntry) {
  if (dir->dir.isHashed) return FindInTable(dir, name, mode, newEntry);
  return FindInSlots(dir, name, mode, newEntry);
}

// Resolves all components but the last, then applies the mode to the last
// within the directory they lead to. *parentPtr (when given, and the path is
// not empty) receives the entry the leading components name, or NULL when a
// component is missing or a file stands in the way. Without a directory
// there, newEntry stays the caller's.
Pakvol_FsindexEntry* PakvolFsindexFind(Pakvol_Fsindex* index, Pakvol_FsindexEntry** parentPtr,
                                       Tcl_Obj* path, int mode, Pakvol_FsindexEntry* newEntry) {
  Tcl_Size count;
  Tcl_Obj** components;
  if (Tcl_ListObjGetElements(nullptr, path, &count, &components) != TCL_OK) return nullptr;
  if (count == 0) return mode == FSINDEX_FIND_GET ? index->root : nullptr;
  Pakvol_FsindexEntry* cur = index->root;
  for (Tcl_Size i = 0; i < count - 1 && cur != nullptr; i++) {
    cur = IsDirectory(cur) ? PakvolFsindexFindInDirectory(cur, Tcl_GetString(components[i]),
                                                          FSINDEX_FIND_GET, nullptr)
                           : nullptr;
  }
  if (parentPtr != nullptr) *parentPtr = cur;
  if (cur == nullptr || !IsDirectory(cur)) return nullptr;
  return PakvolFsindexFindInDirectory(cur, Tcl_GetString(components[count - 1]), mode, newEntry);
}

}  // namespace

void PakvolFsindexChildCursor::Start(Pakvol_FsindexEntry* d) {
  dir = d;
  slot = 0;
  nextHash = d->dir.isHashed ? Tcl_FirstHashEntry(&d->dir.childTable, &search) : nullptr;
}

Pakvol_FsindexEntry* PakvolFsindexChildCursor::Next() {
  if (dir->dir.isHashed) {
    if (nextHash == nullptr) return nullptr;
    Pakvol_FsindexEntry* child = static_cast<Pakvol_FsindexEntry*>(Tcl_GetHashValue(nextHash));
    nextHash = Tcl_NextHashEntry(&search);
    return child;
  }
  while (slot < PAKVOL_FSINDEX_SLOTS) {
    Pakvol_FsindexEntry* child = dir->dir.childSlots[slot++];
    if (child != nullptr) return child;
  }
  return nullptr;
}

extern "C" {

Pakvol_FsindexEntry* Pakvol_FsindexEntryAlloc(int nameLength, int chunkCount, int useTable) {
  if (nameLength < 0 || nameLength > PAKVOL_FSINDEX_MAX_NAME) return nullptr;
  if (chunkCount < PAKVOL_FSINDEX_DIRECTORY || chunkCount > kMaxChunkCount) return nullptr;
  bool isDir = chunkCount == PAKVOL_FSINDEX_DIRECTORY;
  size_t record = isDir ? kDirRecordSize : kFileRecordSize;
  size_t chunkBytes = isDir ? 0 : 12 * static_cast<size_t>(chunkCount);
  size_t nameRoom = (static_cast<size_t>(nameLength) + 1 + 7) & ~static_cast<size_t>(7);
  char* block = static_cast<char*>(PakvolAlloc(record + chunkBytes + nameRoom));
  Pakvol_FsindexEntry* e = reinterpret_cast<Pakvol_FsindexEntry*>(block);
  e->name = block + record + chunkBytes;
  e->nameLength = static_cast<unsigned char>(nameLength);
  e->mtime = 0;
  e->chunkCount = chunkCount;
  if (!isDir) {
    e->file.fileSize = 0;
    e->file.chunks = reinterpret_cast<int*>(block + record);
    return e;
  }
  if (useTable) {
    Tcl_InitHashTable(&e->dir.childTable, TCL_STRING_KEYS);
    e->dir.isHashed = 1;
  } else {
    for (Pakvol_FsindexEntry*& s : e->dir.childSlots) s = nullptr;
    e->dir.isHashed = 0;
  }
  e->dir.childCount = 0;
  return e;
}

// Frees without recursion: files go at once, child directories wait on a heap
// stack, so the C stack does not grow with the tree's depth.
void Pakvol_FsindexEntryFree(Pakvol_FsindexEntry* entry) {
  if (!IsDirectory(entry)) {
    PakvolFree(entry);
    return;
  }
  PakvolFsindexStack<Pakvol_FsindexEntry*> pending;
  Pakvol_FsindexEntry* dir = entry;
  for (;;) {
    PakvolFsindexChildCursor cursor;
    cursor.Start(dir);
    while (Pakvol_FsindexEntry* child = cursor.Next()) {
      if (IsDirectory(child)) {
        *pending.Push() = child;
      } else {
        PakvolFree(child);
      }
    }
    if (dir->dir.isHashed) Tcl_DeleteHashTable(&dir->dir.childTable);
    PakvolFree(dir);
    if (pending.Empty()) break;
    dir = *pending.Top();
    pending.Pop();
  }
}

Pakvol_Fsindex* Pakvol_FsindexInit(void) {
  Pakvol_Fsindex* index = static_cast<Pakvol_Fsindex*>(PakvolAlloc(sizeof(Pakvol_Fsindex)));
  index->root = Pakvol_FsindexEntryAlloc(0, PAKVOL_FSINDEX_DIRECTORY, 0);
  index->root->name = kRootName;
  Tcl_InitHashTable(&index->metadata, TCL_STRING_KEYS);
  index->walkers = 0;
  index->checked = 0;
  return index;
}

void Pakvol_FsindexFini(Pakvol_Fsindex* index) {
  Pakvol_FsindexEntryFree(index->root);
  Tcl_HashSearch search;
  for (Tcl_HashEntry* h = Tcl_FirstHashEntry(&index->metadata, &search); h != nullptr;
       h = Tcl_NextHashEntry(&search)) {
    Tcl_DecrRefCount(static_cast<Tcl_Obj*>(Tcl_GetHashValue(h)));  // the table's reference
  }
  Tcl_DeleteHashTable(&index->metadata);
  PakvolFree(index);
}

Pakvol_FsindexEntry* Pakvol_FsindexGet(Pakvol_Fsindex* index, Tcl_Obj* path) {
  return PakvolFsindexFind(index, nullptr, path, FSINDEX_FIND_GET, nullptr);
}

Pakvol_FsindexEntry* Pakvol_FsindexGetPath(Pakvol_Fsindex* index, const char* path) {
  Pakvol_FsindexEntry* cur = index->root;
  char name[PAKVOL_FSINDEX_MAX_NAME + 1];
  for (const char* p = path; cur != nullptr && *p;) {
    const char* slash = std::strchr(p, '/');
    size_t n = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
    if (n > 0) {
      // A name longer than any entry's names none.
      if (n > PAKVOL_FSINDEX_MAX_NAME || !IsDirectory(cur)) return nullptr;
      std::memcpy(name, p, n);
      name[n] = '\0';
      cur = PakvolFsindexFindInDirectory(cur, name, FSINDEX_FIND_GET, nullptr);
    }
    if (!slash) break;
    p = slash + 1;
  }
  return cur;
}

Pakvol_FsindexEntry* Pakvol_FsindexSet(Pakvol_Fsindex* index, Tcl_Obj* path, int chunkCount) {
  Tcl_Size count;
  Tcl_Obj** components;
  if (Tcl_ListObjGetElements(nullptr, path, &count, &components) != TCL_OK || count == 0) {
    return nullptr;
  }
  Tcl_Size nameLength;
  const char* name = Tcl_GetStringFromObj(components[count - 1], &nameLength);
  if (nameLength > PAKVOL_FSINDEX_MAX_NAME) return nullptr;
  Pakvol_FsindexEntry* e = NewNamedEntry(name, static_cast<int>(nameLength), chunkCount);
  if (e == nullptr) return nullptr;
  Pakvol_FsindexEntry* parent = nullptr;
  Pakvol_FsindexEntry* result = PakvolFsindexFind(index, &parent, path, FSINDEX_FIND_SET, e);
  // Only a directory step takes the entry over (and frees it on refusal).
  if (result == nullptr && (parent == nullptr || !IsDirectory(parent))) {
    Pakvol_FsindexEntryFree(e);
  }
  return result;
}

Pakvol_FsindexEntry* Pakvol_FsindexSetInDirectory(Pakvol_Fsindex* /*index*/,
                                                  Pakvol_FsindexEntry* dir, const char* name,
                                                  int nameLength, int chunkCount) {
  if (dir == nullptr || !IsDirectory(dir)) return nullptr;
  Pakvol_FsindexEntry* e = NewNamedEntry(name, nameLength, chunkCount);
  if (e == nullptr) return nullptr;
  return PakvolFsindexFindInDirectory(dir, e->name, FSINDEX_FIND_SET, e);
}

int Pakvol_FsindexUnset(Pakvol_Fsindex* index, Tcl_Obj* path) {
  return PakvolFsindexFind(index, nullptr, path, FSINDEX_FIND_UNSET, nullptr) != nullptr;
}

Pakvol_FsindexEntry** Pakvol_FsindexList(Pakvol_Fsindex* index, Tcl_Obj* path, int* count) {
  Pakvol_FsindexEntry* dir = PakvolFsindexFind(index, nullptr, path, FSINDEX_FIND_GET, nullptr);
  if (dir == nullptr || !IsDirectory(dir)) return nullptr;
  return PakvolFsindexChildren(dir, count);
}

void Pakvol_FsindexListFree(Pakvol_FsindexEntry** list) { PakvolFree(list); }

}  // extern "C"

Pakvol_FsindexEntry** PakvolFsindexChildren(Pakvol_FsindexEntry* dir, int* count) {
  int n = dir->dir.childCount;
  Pakvol_FsindexEntry** list = static_cast<Pakvol_FsindexEntry**>(
      PakvolAlloc((static_cast<size_t>(n) + 1) * sizeof(Pakvol_FsindexEntry*)));
  PakvolFsindexChildCursor cursor;
  cursor.Start(dir);
  int i = 0;
  while (Pakvol_FsindexEntry* child = cursor.Next()) list[i++] = child;
  list[i] = nullptr;
  if (count != nullptr) *count = n;
  return list;
}
