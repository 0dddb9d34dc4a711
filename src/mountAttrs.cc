// Modes and symbolic links of a mount.

#include "mountAttrs.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common.h"
#include "fsindexIO.h"

namespace {

// Counts a path of the table in (delta 1) or out (delta -1) of the folders
// above it: "a/b/c" in "a" and "a/b". The root's count is never kept, as
// every path lies below it.
void CountBelow(PakvolAttrs* attrs, const char* path, int delta) {
  Tcl_DString prefix;
  Tcl_DStringInit(&prefix);
  // Each slash ends one folder prefix, so a key with no slash, which lies directly in the root,
  // touches no count.
  for (const char* slash = std::strchr(path, '/'); slash != nullptr;
       slash = std::strchr(slash + 1, '/')) {
    Tcl_DStringSetLength(&prefix, 0);
    Tcl_DStringAppend(&prefix, path, static_cast<int>(slash - path));
    int isNew = 0;
    Tcl_HashEntry* h = Tcl_CreateHashEntry(&attrs->below, Tcl_DStringValue(&prefix), &isNew);
    // The count is kept in the hash value itself, so there is nothing to free. An entry whose
    // count reaches 0 is deleted, so a folder found in `below` has at least one key under it;
    // KeysWithin and KeysBelowInTree rely on that.
    intptr_t count = (isNew ? 0 : reinterpret_cast<intptr_t>(Tcl_GetHashValue(h))) + delta;
    if (count > 0) {
      Tcl_SetHashValue(h, reinterpret_cast<ClientData>(count));
    } else {
      Tcl_DeleteHashEntry(h);
    }
  }
  Tcl_DStringFree(&prefix);
}

// Finds the record of path or makes one with the defaults (mode -1, no link). Only a new record is
// counted in its folders, so each key counts once. A caller that may leave the defaults in place
// must end with Tidy.
PakvolAttr* Record(PakvolAttrs* attrs, const char* path) {
  int isNew = 0;
  Tcl_HashEntry* h = Tcl_CreateHashEntry(&attrs->table, path, &isNew);
  if (!isNew) return static_cast<PakvolAttr*>(Tcl_GetHashValue(h));
  CountBelow(attrs, path, 1);
  PakvolAttr* a = static_cast<PakvolAttr*>(PakvolAlloc(sizeof(PakvolAttr)));
  a->mode = -1;
  a->link = nullptr;
  Tcl_SetHashValue(h, a);
  return a;
}

void FreeEntry(PakvolAttrs* attrs, Tcl_HashEntry* h) {
  PakvolAttr* a = static_cast<PakvolAttr*>(Tcl_GetHashValue(h));
  if (a->link) {
    attrs->links--;
    Tcl_DecrRefCount(a->link);
  }
  PakvolFree(a);
  // Has to come before the entry is deleted, as the key string is stored inside the entry.
  CountBelow(attrs, static_cast<const char*>(Tcl_GetHashKey(&attrs->table, h)), -1);
  Tcl_DeleteHashEntry(h);
}

// Drops a record that holds only defaults.
void Tidy(PakvolAttrs* attrs, const char* path) {
  Tcl_HashEntry* h = Tcl_FindHashEntry(&attrs->table, path);
  if (h == nullptr) return;
  PakvolAttr* a = static_cast<PakvolAttr*>(Tcl_GetHashValue(h));
  // The record may be freed here, so callers must not use a PakvolAttr pointer they got before the
  // call.
  if (a->mode < 0 && a->link == nullptr) FreeEntry(attrs, h);
}

// Whether key is path or lies below it.
bool Within(const char* key, const char* path) {
  size_t n = std::strlen(path);
  if (n == 0) return true;
  // The character after the prefix keeps siblings apart: for path "a", the key "a/b" is within,
  // but "ab" is not, as key[1] is 'b'.
  return std::strncmp(key, path, n) == 0 && (key[n] == '\0' || key[n] == '/');
}

Pakvol_FsindexEntry* EntryAt(Pakvol_Fsindex* index, const char* path) {
  ObjRef list(PakvolAttrsComponents(path));
  return Pakvol_FsindexGet(index, list.get());
}

// Appends to keys the `wanted` keys strictly below the folder at path, found
// by walking its entries in the index; false (keys then partly filled) when
// there is no such folder, the walk would visit more entries than the table
// holds, or it finds fewer keys than wanted (a key that names no entry).
bool KeysBelowInTree(PakvolAttrs* attrs, const char* path, intptr_t wanted, Tcl_Obj* keys) {
  // REQUIRES: path is not empty, since child paths are made by adding "/" and a name; KeysWithin
  // sees to that.
  Pakvol_FsindexEntry* top = attrs->index ? EntryAt(attrs->index, path) : nullptr;
  if (top == nullptr || top->chunkCount != PAKVOL_FSINDEX_DIRECTORY) return false;
  struct Pending {
    Pakvol_FsindexEntry* dir;
    Tcl_Obj* path;  // one reference
  };
  PakvolFsindexStack<Pending> stack;
  Pending* first = stack.Push();
  first->dir = top;
  first->path = Tcl_NewStringObj(path, -1);
  Tcl_IncrRefCount(first->path);
  intptr_t found = 0;
  // Each child visited costs one, so the walk never costs much more than the table pass it
  // replaces. With 3 records and a folder of 1000 files, the fourth child finds the budget at 0
  // and the walk gives up.
  Tcl_Size budget = attrs->table.numEntries;
  while (!stack.Empty()) {
    Pending item = *stack.Top();
    stack.Pop();
    // Takes a reference of its own before the stack's is dropped; the other way round the string
    // would be freed while still needed.
    ObjRef dirPath(item.path);
    Tcl_DecrRefCount(item.path);
    PakvolFsindexChildCursor cursor;
    cursor.Start(item.dir);
    while (Pakvol_FsindexEntry* child = cursor.Next()) {
      // Leaves only this folder's loop. The outer loop goes on until the stack is empty, because
      // each pending item holds a reference that must be released.
      if (found == wanted) break;
      // -1 marks the walk as given up. It can't equal `wanted`, which is a count above 0, so the
      // function then returns false.
      if (budget-- <= 0) found = -1;
      if (found < 0) break;
      Tcl_Obj* childPath = Tcl_DuplicateObj(dirPath.get());
      Tcl_AppendToObj(childPath, "/", 1);
      Tcl_AppendToObj(childPath, child->name, child->nameLength);
      // Frees the child's path at the end of the round unless the key list or the stack took a
      // reference too.
      ObjRef hold(childPath);
      if (Tcl_FindHashEntry(&attrs->table, Tcl_GetString(childPath)) != nullptr) {
        Tcl_ListObjAppendElement(nullptr, keys, childPath);
        found++;
      }
      // Folders without a count in `below` hold no keys and are not entered, however large they
      // are.
      if (child->chunkCount == PAKVOL_FSINDEX_DIRECTORY &&
          Tcl_FindHashEntry(&attrs->below, Tcl_GetString(childPath)) != nullptr) {
        Pending* next = stack.Push();
        next->dir = child;
        next->path = childPath;
        Tcl_IncrRefCount(childPath);
      }
    }
  }
  return found == wanted;
}

// The keys at or below path, as new strings in a list object. The path of a
// file, or of a folder with no key below it, is one look-up; the keys below
// a folder are found by walking its entries (only its folders that have
// keys below them), so that removing or moving entries, one by one or a
// folder at a time, takes time in proportion to what is removed or moved.
// A pass over the whole table is the way left when the walk cannot serve.
Tcl_Obj* KeysWithin(PakvolAttrs* attrs, const char* path) {
  // The keys are copies, not pointers into the table, so that callers can delete records while
  // they go through the list.
  Tcl_Obj* keys = Tcl_NewListObj(0, nullptr);
  if (*path != '\0') {
    if (Tcl_FindHashEntry(&attrs->table, path) != nullptr) {
      Tcl_ListObjAppendElement(nullptr, keys, Tcl_NewStringObj(path, -1));
    }
    Tcl_HashEntry* below = Tcl_FindHashEntry(&attrs->below, path);
    if (below == nullptr) return keys;
    intptr_t wanted = reinterpret_cast<intptr_t>(Tcl_GetHashValue(below));
    if (KeysBelowInTree(attrs, path, wanted, keys)) return keys;
    // Empties the list, the key of path itself included, since the pass below finds that one again
    // and would list it twice.
    Tcl_SetListObj(keys, 0, nullptr);
  }
  Tcl_HashSearch search;
  for (Tcl_HashEntry* h = Tcl_FirstHashEntry(&attrs->table, &search); h != nullptr;
       h = Tcl_NextHashEntry(&search)) {
    const char* key = static_cast<const char*>(Tcl_GetHashKey(&attrs->table, h));
    // Counts the records looked at by passes over the whole table; the walk of the tree adds
    // nothing here.
    attrs->visited++;
    if (Within(key, path)) Tcl_ListObjAppendElement(nullptr, keys, Tcl_NewStringObj(key, -1));
  }
  return keys;
}

// A link record counts only on a file entry of size 0. Takes NULL, so the result of EntryAt can be
// passed straight in.
bool IsLinkEntry(Pakvol_FsindexEntry* entry) {
  return entry != nullptr && entry->chunkCount >= 0 && entry->file.fileSize == 0;
}

// Follows links by mutual recursion: From walks a path and calls Target at each link, and Target
// calls From on the path the link names. One Resolver serves one resolution, as `hops` adds up
// over all levels and so bounds the recursion even when a link leads back to itself.
struct Resolver {
  PakvolAttrs* attrs;
  Pakvol_Fsindex* index;
  int hops = 0;

  // Resolves the components of parts below real (a DString holding an index
  // path); chain holds the index directories passed, one per element.
  PakvolResolved From(Tcl_DString* real, Tcl_Obj* chain, Tcl_Obj* parts, bool followLast) {
    Tcl_Size n = 0;
    Tcl_Obj** comps = nullptr;
    Tcl_ListObjGetElements(nullptr, parts, &n, &comps);
    for (Tcl_Size i = 0; i < n; i++) {
      const char* comp = Tcl_GetString(comps[i]);
      if (*comp == '\0') continue;
      Tcl_DString cand;
      Tcl_DStringInit(&cand);
      Tcl_DStringAppend(&cand, Tcl_DStringValue(real), Tcl_DStringLength(real));
      if (Tcl_DStringLength(&cand) > 0) Tcl_DStringAppend(&cand, "/", 1);
      Tcl_DStringAppend(&cand, comp, -1);
      Tcl_Obj* target = PakvolAttrsLink(attrs, Tcl_DStringValue(&cand));
      bool last = i == n - 1;
      // The component is taken as it stands when it has no link record, when it is the last one
      // and the caller wants the link itself, or when its entry can't be a link. Nothing here
      // checks that the path exists.
      if (target == nullptr || (last && !followLast) ||
          !IsLinkEntry(EntryAt(index, Tcl_DStringValue(&cand)))) {
        // Tcl_DStringFree leaves an empty, usable string, so appending afterwards replaces the old
        // value.
        Tcl_DStringFree(real);
        Tcl_DStringAppend(real, Tcl_DStringValue(&cand), Tcl_DStringLength(&cand));
        Tcl_ListObjAppendElement(nullptr, chain, Tcl_NewStringObj(Tcl_DStringValue(real), -1));
        Tcl_DStringFree(&cand);
        continue;
      }
      if (++hops > PAKVOL_ATTRS_MAX_HOPS) {
        Tcl_DStringFree(&cand);
        return kResolvedLoop;
      }
      ObjRef hold(target);
      Tcl_DString resolved;
      Tcl_DStringInit(&resolved);
      PakvolResolved r = Target(Tcl_DStringValue(real), Tcl_GetString(target), &resolved);
      if (r == kResolvedLoop) {
        Tcl_DStringFree(&cand);
        Tcl_DStringFree(&resolved);
        return r;
      }
      bool passed = r != kResolvedEntry;
      if (!passed) {
        // A directory the path has passed through, or one that holds it.
        Tcl_Size count = 0;
        Tcl_Obj** seen = nullptr;
        Tcl_ListObjGetElements(nullptr, chain, &count, &seen);
        // A target already passed, or one that holds the current directory, is refused, as
        // following it would make the tree endless. In "a/b", a link to ".." gives "a", and "a/b"
        // lies within "a". A link to the root is refused from everywhere, as Within takes every
        // path to lie in "".
        for (Tcl_Size k = 0; k < count && !passed; k++) {
          passed = std::strcmp(Tcl_GetString(seen[k]), Tcl_DStringValue(&resolved)) == 0;
        }
        passed = passed || Within(Tcl_DStringValue(real), Tcl_DStringValue(&resolved));
      }
      if (passed) {
        Tcl_DStringFree(&resolved);
        // For a last component `real` becomes the link's own path, so the caller can still work on
        // the link. Further up the path it stays at the directory that holds the link.
        if (last) {
          Tcl_DStringFree(real);
          Tcl_DStringAppend(real, Tcl_DStringValue(&cand), Tcl_DStringLength(&cand));
          Tcl_DStringFree(&cand);
          return kResolvedDangling;
        }
        Tcl_DStringFree(&cand);
        return kResolvedMissing;
      }
      // The walk goes on from the target. For "a/l/f", where l points to "../b", real turns from
      // "a" into "b", and the next round tries "b/f".
      Tcl_DStringFree(real);
      Tcl_DStringAppend(real, Tcl_DStringValue(&resolved), Tcl_DStringLength(&resolved));
      Tcl_ListObjAppendElement(nullptr, chain, Tcl_NewStringObj(Tcl_DStringValue(real), -1));
      Tcl_DStringFree(&resolved);
      Tcl_DStringFree(&cand);
    }
    // Means that the links were followed, not that the index has the path; Target looks that up
    // itself.
    return kResolvedEntry;
  }

  // The part of an absolute target below the mount point ("" for the point
  // itself), or NULL for one outside it.
  const char* BelowPoint(const char* target) const {
    // With the point "/mnt/v", the target "/mnt/v/x" gives "x" and "/mnt/v" gives "", while
    // "/mnt/vx" gives NULL. A point that ends in a slash, such as "/", has its separator already,
    // hence the separate case.
    if (attrs->point == nullptr || *target != '/') return nullptr;
    Tcl_Size n = 0;
    const char* point = Tcl_GetStringFromObj(attrs->point, &n);
    if (std::strncmp(target, point, static_cast<size_t>(n)) != 0) return nullptr;
    if (n > 0 && point[n - 1] == '/') return target + n;
    if (target[n] == '\0') return target + n;
    return target[n] == '/' ? target + n + 1 : nullptr;
  }

  // The index path a link in directory dir points to, links on the way
  // followed; kResolvedMissing when it points outside the archive, at nothing,
  // or at a link that cannot be followed.
  PakvolResolved Target(const char* dir, const char* target, Tcl_DString* out) {
    // An absolute target at or below the mount point, as a link made with
    // the path of the mount's own file has, is followed from the root.
    if (const char* below = BelowPoint(target)) {
      dir = "";
      // The mount point itself becomes ".", because an empty target is refused just below.
      target = *below ? below : ".";
    }
    if (*target == '/' || *target == '\0') return kResolvedMissing;
    ObjRef parts(PakvolAttrsComponents(dir));
    ObjRef comps(PakvolAttrsComponents(target));
    Tcl_Size n = 0;
    Tcl_Obj** c = nullptr;
    Tcl_ListObjGetElements(nullptr, comps.get(), &n, &c);
    for (Tcl_Size i = 0; i < n; i++) {
      const char* comp = Tcl_GetString(c[i]);
      if (std::strcmp(comp, ".") == 0) continue;
      // ".." removes the component before it by name, before links in the target are followed, so
      // "l/.." is the directory that holds l, wherever l points. In directory "a", the target
      // "../b/./c" becomes b, c. Climbing above the root counts as missing.
      if (std::strcmp(comp, "..") == 0) {
        Tcl_Size have = 0;
        Tcl_ListObjLength(nullptr, parts.get(), &have);
        if (have == 0) return kResolvedMissing;
        Tcl_ListObjReplace(nullptr, parts.get(), have - 1, 1, 0, nullptr);
        continue;
      }
      Tcl_ListObjAppendElement(nullptr, parts.get(), c[i]);
    }
    // A chain of its own, starting with the root (the empty string): the directories passed by the
    // outer path are checked by the outer From once this returns.
    ObjRef chain(Tcl_NewListObj(0, nullptr));
    Tcl_ListObjAppendElement(nullptr, chain.get(), Tcl_NewObj());
    PakvolResolved r = From(out, chain.get(), parts.get(), true);
    // From accepts paths that don't exist, and stops at a link record whose entry is not an empty
    // file, so both are checked here.
    if (r != kResolvedEntry || PakvolAttrsLink(attrs, Tcl_DStringValue(out)) != nullptr ||
        EntryAt(index, Tcl_DStringValue(out)) == nullptr) {
      return kResolvedMissing;
    }
    return kResolvedEntry;
  }
};

}  // namespace

// Tcl copies string keys into the entries, so the paths given to the other functions need not
// outlive the call.
void PakvolAttrsInit(PakvolAttrs* attrs) {
  Tcl_InitHashTable(&attrs->table, TCL_STRING_KEYS);
  Tcl_InitHashTable(&attrs->below, TCL_STRING_KEYS);
  attrs->links = 0;
}

// One pass: a search that started over after each removal would pass the
// emptied buckets again each time, in the square of the records.
void PakvolAttrsFini(PakvolAttrs* attrs) {
  Tcl_HashSearch search;
  for (Tcl_HashEntry* h = Tcl_FirstHashEntry(&attrs->table, &search); h != nullptr;
       h = Tcl_NextHashEntry(&search)) {
    // Tcl_DeleteHashTable frees the entries but not what their values point to, so the records go
    // first. The values of `below` are plain counts. Both tables need PakvolAttrsInit before they
    // are used again.
    PakvolAttr* a = static_cast<PakvolAttr*>(Tcl_GetHashValue(h));
    if (a->link) Tcl_DecrRefCount(a->link);
    PakvolFree(a);
  }
  Tcl_DeleteHashTable(&attrs->table);
  Tcl_DeleteHashTable(&attrs->below);
  attrs->links = 0;
  attrs->index = nullptr;
}

// Fills the table from the metadata item, a list of path and dictionary in turn, as
// PakvolAttrsItem writes it. An item that is no such list is ignored as a whole, a bad dictionary
// only for its own path. The index is kept even when there is no item, for the later walks in
// KeysBelowInTree.
void PakvolAttrsLoad(PakvolAttrs* attrs, Pakvol_Fsindex* index) {
  attrs->index = index;
  Tcl_Obj* item = Pakvol_FsindexGetMetadata(index, "pakvol.attrs");
  if (item == nullptr) return;
  ObjRef hold(item);
  Tcl_Size n = 0;
  Tcl_Obj** words = nullptr;
  if (Tcl_ListObjGetElements(nullptr, item, &n, &words) != TCL_OK || n % 2) return;
  ObjRef modeKey(Tcl_NewStringObj("mode", -1));
  ObjRef linkKey(Tcl_NewStringObj("link", -1));
  for (Tcl_Size i = 0; i < n; i += 2) {
    Tcl_Size size = 0;
    if (Tcl_DictObjSize(nullptr, words[i + 1], &size) != TCL_OK) continue;
    const char* path = Tcl_GetString(words[i]);
    Pakvol_FsindexEntry* entry = EntryAt(index, path);
    // A record for a path the index doesn't have would also make the walk for its folders fall
    // short and end in a pass over the table.
    if (entry == nullptr) continue;
    Tcl_Obj* value = nullptr;
    Tcl_WideInt mode = 0;
    // Tcl_DictObjGet returns TCL_OK with a NULL value when the key is absent, so both are tested.
    // Modes outside 0 to 07777 are skipped.
    if (Tcl_DictObjGet(nullptr, words[i + 1], modeKey.get(), &value) == TCL_OK && value &&
        Tcl_GetWideIntFromObj(nullptr, value, &mode) == TCL_OK && mode >= 0 && mode <= 07777) {
      Record(attrs, path)->mode = static_cast<int>(mode);
    }
    if (Tcl_DictObjGet(nullptr, words[i + 1], linkKey.get(), &value) == TCL_OK && value &&
        IsLinkEntry(entry)) {
      PakvolAttrsSetLink(attrs, path, value);
    }
  }
}

// Returns a new list with reference count 0, or NULL when there are no records. Only settings that
// differ from the defaults are written, modes as plain integers: 0700 on "a" gives a {mode 448}.
Tcl_Obj* PakvolAttrsItem(PakvolAttrs* attrs) {
  ObjRef keys(KeysWithin(attrs, ""));
  Tcl_Size n = 0;
  Tcl_Obj** k = nullptr;
  Tcl_ListObjGetElements(nullptr, keys.get(), &n, &k);
  if (n == 0) return nullptr;
  // Hash order depends on the table's history; sorting by bytes makes equal records give an equal
  // item. It swaps pointers inside the list's own array, so the references stay right.
  std::sort(k, k + n, [](Tcl_Obj* a, Tcl_Obj* b) {
    return std::strcmp(Tcl_GetString(a), Tcl_GetString(b)) < 0;
  });
  Tcl_Obj* item = Tcl_NewListObj(0, nullptr);
  for (Tcl_Size i = 0; i < n; i++) {
    PakvolAttr* a = PakvolAttrsFind(attrs, Tcl_GetString(k[i]));
    Tcl_Obj* dict = Tcl_NewDictObj();
    if (a->mode >= 0) {
      Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj("mode", -1), Tcl_NewIntObj(a->mode));
    }
    if (a->link) Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj("link", -1), a->link);
    Tcl_ListObjAppendElement(nullptr, item, k[i]);
    Tcl_ListObjAppendElement(nullptr, item, dict);
  }
  return item;
}

// NULL means that the defaults hold. The pointer is good only until the record is dropped, moved,
// or tidied away by a setter.
PakvolAttr* PakvolAttrsFind(PakvolAttrs* attrs, const char* path) {
  Tcl_HashEntry* h = Tcl_FindHashEntry(&attrs->table, path);
  return h ? static_cast<PakvolAttr*>(Tcl_GetHashValue(h)) : nullptr;
}

Tcl_Obj* PakvolAttrsLink(PakvolAttrs* attrs, const char* path) {
  // Spares the look-up for the usual mount without links. The object returned still belongs to the
  // record.
  if (attrs->links == 0) return nullptr;
  PakvolAttr* a = PakvolAttrsFind(attrs, path);
  return a ? a->link : nullptr;
}

// A mode that was set wins, then the fixed 0777 of a link, then the default for a folder or a
// file.
int PakvolAttrsMode(PakvolAttrs* attrs, const char* path, bool isDirectory) {
  PakvolAttr* a = PakvolAttrsFind(attrs, path);
  if (a && a->mode >= 0) return a->mode;
  if (a && a->link) return 0777;
  return isDirectory ? 0755 : 0644;
}

void PakvolAttrsSetMode(PakvolAttrs* attrs, const char* path, bool isDirectory, int mode) {
  PakvolAttr* a = Record(attrs, path);
  int standard = a->link ? 0777 : isDirectory ? 0755 : 0644;
  // The standard mode is stored as -1, so setting a file from 0600 back to 0644 leaves only
  // defaults, and Tidy removes the record.
  a->mode = mode == standard ? -1 : mode;
  Tidy(attrs, path);
}

void PakvolAttrsSetLink(PakvolAttrs* attrs, const char* path, Tcl_Obj* target) {
  PakvolAttr* a = Record(attrs, path);
  // Both tests need the old link, so they come before the assignment. Replacing one target with
  // another leaves the count as it is.
  if (a->link == nullptr && target != nullptr) attrs->links++;
  if (a->link != nullptr && target == nullptr) attrs->links--;
  PakvolObjAssign(&a->link, target);
  Tidy(attrs, path);
}

void PakvolAttrsDrop(PakvolAttrs* attrs, const char* path) {
  // Takes path and all below it; an empty path drops every record.
  ObjRef keys(KeysWithin(attrs, path));
  Tcl_Size n = 0;
  Tcl_Obj** k = nullptr;
  Tcl_ListObjGetElements(nullptr, keys.get(), &n, &k);
  for (Tcl_Size i = 0; i < n; i++) {
    Tcl_HashEntry* h = Tcl_FindHashEntry(&attrs->table, Tcl_GetString(k[i]));
    if (h) FreeEntry(attrs, h);
  }
}

namespace {

void MoveOrCopy(PakvolAttrs* attrs, const char* path, const char* newPath, bool move) {
  ObjRef keys(KeysWithin(attrs, path));
  Tcl_Size n = 0;
  Tcl_Obj** k = nullptr;
  Tcl_ListObjGetElements(nullptr, keys.get(), &n, &k);
  // What follows the old path is kept: moving "a" to "c" turns the key "a/b" into "c" plus "/b",
  // and "a" itself into "c".
  size_t skip = std::strlen(path);
  for (Tcl_Size i = 0; i < n; i++) {
    const char* key = Tcl_GetString(k[i]);
    // Only this key goes: the keys below it are moved in their turn.
    Tcl_HashEntry* h = Tcl_FindHashEntry(&attrs->table, key);
    if (h == nullptr) continue;
    PakvolAttr* from = static_cast<PakvolAttr*>(Tcl_GetHashValue(h));
    // Mode and link are taken out first, as FreeEntry frees the record and drops its reference to
    // the target.
    int mode = from->mode;
    ObjRef link(from->link);
    if (move) FreeEntry(attrs, h);
    ObjRef to(Tcl_NewStringObj(newPath, -1));
    Tcl_AppendToObj(to.get(), key + skip, -1);
    PakvolAttr* a = Record(attrs, Tcl_GetString(to.get()));
    // The mode is set before the link because PakvolAttrsSetLink ends with Tidy: with no link, a
    // record still at mode -1 would be removed, and `a` with it.
    a->mode = mode;
    PakvolAttrsSetLink(attrs, Tcl_GetString(to.get()), link.get());
  }
}

}  // namespace

void PakvolAttrsMove(PakvolAttrs* attrs, const char* path, const char* newPath) {
  // Clears the destination so that old records there don't mix with the moved ones. REQUIRES: path
  // is not at or below newPath, or its own records would go here. The index may be changed before
  // or after this call, since KeysWithin falls back on the table when the walk finds too few keys.
  PakvolAttrsDrop(attrs, newPath);
  MoveOrCopy(attrs, path, newPath, true);
}

void PakvolAttrsCopy(PakvolAttrs* attrs, const char* path, const char* newPath) {
  // As in PakvolAttrsMove, path must not be at or below newPath. The copies share the link target
  // objects with the originals.
  PakvolAttrsDrop(attrs, newPath);
  MoveOrCopy(attrs, path, newPath, false);
}

PakvolResolved PakvolAttrsResolve(PakvolAttrs* attrs, Pakvol_Fsindex* index, const char* path,
                                  bool followLast, Tcl_Obj** real) {
  // Without links the path is returned exactly as given. Past this point it is rebuilt from its
  // components, so "a//b" comes back as "a/b".
  if (attrs->links == 0) {
    *real = Tcl_NewStringObj(path, -1);
    return kResolvedEntry;
  }
  Resolver resolver{attrs, index};
  Tcl_DString out;
  Tcl_DStringInit(&out);
  ObjRef chain(Tcl_NewListObj(0, nullptr));
  Tcl_ListObjAppendElement(nullptr, chain.get(), Tcl_NewObj());
  ObjRef parts(PakvolAttrsComponents(path));
  // *real is set for every result, to as far as the walk got. "." and ".." have no special meaning
  // in path, only in link targets.
  PakvolResolved r = resolver.From(&out, chain.get(), parts.get(), followLast);
  *real = Tcl_NewStringObj(Tcl_DStringValue(&out), Tcl_DStringLength(&out));
  Tcl_DStringFree(&out);
  return r;
}

// Empty components vanish: "/a//b/" gives a, b, and "" gives an empty list, which stands for the
// root. The list has reference count 0.
Tcl_Obj* PakvolAttrsComponents(const char* path) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  const char* p = path;
  while (*p) {
    const char* slash = std::strchr(p, '/');
    size_t n = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
    if (n > 0) Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(p, static_cast<int>(n)));
    if (!slash) break;
    p = slash + 1;
  }
  return list;
}

namespace {

int PermissionError(Tcl_Interp* interp, Tcl_Obj* value) {
  if (interp) {
    Tcl_SetObjResult(
        interp, Tcl_ObjPrintf("unknown permission string format \"%s\"", Tcl_GetString(value)));
  }
  return TCL_ERROR;
}

// Reads the nine-letter form, as in "rwxr-xr-x". Letter i stands for the bit 0400 >> i; capital S
// and T set the special bit without the execute bit. "rwsr-x--T" gives 0750 plus 04000 plus 01000,
// so 05750.
bool Letters(const char* s, int* mode) {
  static const char kAllowed[9][5] = {"-r", "-w", "-xsS", "-r", "-w", "-xsS", "-r", "-w", "-xtT"};
  if (std::strlen(s) != 9) return false;
  int bits = 0;
  for (int i = 0; i < 9; i++) {
    if (std::strchr(kAllowed[i], s[i]) == nullptr) return false;
    if (s[i] != '-' && s[i] != 'S' && s[i] != 'T') bits |= 0400 >> i;
  }
  if (s[2] == 's' || s[2] == 'S') bits |= 04000;
  if (s[5] == 's' || s[5] == 'S') bits |= 02000;
  if (s[8] == 't' || s[8] == 'T') bits |= 01000;
  *mode = bits;
  return true;
}

// Reads clauses such as "u+x,go-r" and applies them in turn: from 0644 the first gives 0744, the
// second 0700. An empty clause, so also an empty string or a comma at the end, fails, and *result
// is then left alone.
bool Symbolic(const char* s, int old, bool isDirectory, int* result) {
  int mode = old;
  const char* p = s;
  while (true) {
    const char* end = std::strchr(p, ',');
    std::string_view clause(p, end ? static_cast<size_t>(end - p) : std::strlen(p));
    size_t i = 0;
    int who = 0;
    for (; i < clause.size() && std::strchr("ugoa", clause[i]); i++) {
      who |= clause[i] == 'u' ? 4 : clause[i] == 'g' ? 2 : clause[i] == 'o' ? 1 : 7;
    }
    // No letter before the operator means everyone; the umask plays no part.
    if (who == 0) who = 7;
    if (i >= clause.size() || !std::strchr("+-=", clause[i])) return false;
    char op = clause[i++];
    int mask = 0;
    for (; i < clause.size(); i++) {
      char c = clause[i];
      if (!std::strchr("rwxXst", c)) return false;
      for (int w = 0; w < 3; w++) {
        if (!(who & (4 >> w))) continue;
        int shift = 6 - 3 * w;
        if (c == 'r') mask |= 4 << shift;
        if (c == 'w') mask |= 2 << shift;
        // X looks at the mode before the first clause, not at the one built so far, so in
        // "u+x,g+X" on a 0644 file the g+X adds nothing.
        if (c == 'x' || (c == 'X' && (isDirectory || (old & 0111)))) mask |= 1 << shift;
        if (c == 's' && w == 0) mask |= 04000;
        if (c == 's' && w == 1) mask |= 02000;
        if (c == 't') mask |= 01000;
      }
    }
    if (op == '+') mode |= mask;
    if (op == '-') mode &= ~mask;
    if (op == '=') {
      // "=" clears only the read, write and execute bits of those named and leaves the special
      // bits: 0644 with "g=w" gives 0604, then 0624.
      int clear = 0;
      for (int w = 0; w < 3; w++) {
        if (who & (4 >> w)) clear |= 7 << (6 - 3 * w);
      }
      mode = (mode & ~clear) | mask;
    }
    if (!end) break;
    p = end + 1;
  }
  *result = mode & 07777;
  return true;
}

}  // namespace

int PakvolAttrsParseMode(Tcl_Interp* interp, Tcl_Obj* value, int old, bool isDirectory, int* mode) {
  const char* s = Tcl_GetString(value);
  // A leading zero means octal here whatever Tcl makes of it, as Tcl 9 reads "0755" as decimal.
  // Bits above 07777 are cut off, so "0100644" gives 0644.
  if (s[0] == '0' && s[1] != '\0' && std::strspn(s + 1, "01234567") == std::strlen(s + 1)) {
    *mode = static_cast<int>(std::strtol(s + 1, nullptr, 8) & 07777);
    return TCL_OK;
  }
  // Other integers keep Tcl's own reading: 493 and "0o755" both give 0755.
  Tcl_WideInt number = 0;
  if (Tcl_GetWideIntFromObj(nullptr, value, &number) == TCL_OK) {
    *mode = static_cast<int>(number & 07777);
    return TCL_OK;
  }
  // The order matters, as some strings fit both forms: "-wxrwxrwx" is the mode 0377 to Letters,
  // but to Symbolic it would take all these bits away.
  if (Letters(s, mode) || Symbolic(s, old, isDirectory, mode)) return TCL_OK;
  return PermissionError(interp, value);
}
