// The walk of an index's tree in name order that the handle's listings share,
// and the helpers of paths that they use.

#ifndef PAKVOL_FSINDEXWALK_H_
#define PAKVOL_FSINDEXWALK_H_

#include <tcl.h>

#include <cstdlib>
#include <cstring>

#include "common.h"
#include "fsindex.h"

// A path word split on "/" into its components (see fsindexCmd.cc): a new
// list held by the result.
ObjRef PakvolFsindexSplitPath(Tcl_Obj* pathWord);

// Appends a name as paths -escaped shows it (see fsindexCmd.cc), with
// rawOctal its bytes that are not UTF-8 as \ooo.
void PakvolAppendEscapedName(Tcl_DString* out, const char* name, int length, bool rawOctal);

// A file entry's chunks as a new list of integers (empty for none).
inline Tcl_Obj* PakvolChunkListObj(const Pakvol_FsindexEntry* e) {
  int n = 3 * e->chunkCount;
  if (n == 0) return Tcl_NewObj();
  Tcl_Obj** items = static_cast<Tcl_Obj**>(PakvolAlloc(sizeof(Tcl_Obj*) * n));
  for (int i = 0; i < n; i++) items[i] = Tcl_NewIntObj(e->file.chunks[i]);
  Tcl_Obj* list = Tcl_NewListObj(n, items);
  PakvolFree(items);
  return list;
}

inline int CompareEntryNames(const void* a, const void* b) {
  return std::strcmp((*static_cast<Pakvol_FsindexEntry* const*>(a))->name,
                     (*static_cast<Pakvol_FsindexEntry* const*>(b))->name);
}

// The children of a directory sorted by name (byte order of their UTF-8,
// which is code point order): a new array of `dir`'s childCount entries.
inline Pakvol_FsindexEntry** SortedChildren(Pakvol_FsindexEntry* dir) {
  int n = 0;
  Pakvol_FsindexEntry** children = PakvolFsindexChildren(dir, &n);
  std::qsort(children, static_cast<size_t>(n), sizeof(Pakvol_FsindexEntry*), CompareEntryNames);
  return children;
}

struct WalkFrame {
  Pakvol_FsindexEntry** children;  // sorted, this frame's own
  int count;
  int next;
};

// Calls visit(depth, entry) for every entry below the root, depth first with
// the children of each directory in name order, depth 1 for the root's
// children. No recursion, so a tree of any depth is walked.
template <typename Visit>
void WalkEntries(Pakvol_Fsindex* index, Visit visit) {
  PakvolFsindexStack<WalkFrame> open;
  WalkFrame* root = open.Push();
  root->children = SortedChildren(index->root);
  root->count = index->root->dir.childCount;
  root->next = 0;
  int depth = 1;
  while (!open.Empty()) {
    WalkFrame* top = open.Top();
    if (top->next >= top->count) {
      Pakvol_FsindexListFree(top->children);
      open.Pop();
      depth--;
      continue;
    }
    Pakvol_FsindexEntry* e = top->children[top->next++];
    visit(depth, e);
    if (e->chunkCount == PAKVOL_FSINDEX_DIRECTORY) {
      WalkFrame* frame = open.Push();
      frame->children = SortedChildren(e);
      frame->count = e->dir.childCount;
      frame->next = 0;
      depth++;
    }
  }
}

// WalkEntries, then finish(), while scripts may run: the tree cannot change
// (set, unset and delete fail) and an index whose handle goes away stays
// alive until both end.
template <typename Visit, typename Finish>
void PakvolWalkHeld(Pakvol_Fsindex* index, Visit visit, Finish finish) {
  Tcl_Preserve(index);
  index->walkers++;
  WalkEntries(index, visit);
  finish();
  index->walkers--;
  Tcl_Release(index);
}

// Appends the text as one more word to the command prefix, runs it and
// empties the text, setting *code; nothing once *code is an error or when
// the text is empty.
inline void PakvolHandOverText(Tcl_Interp* interp, Tcl_Obj* prefix, Tcl_DString* text,
                               int* code) {
  if (*code != TCL_OK || Tcl_DStringLength(text) == 0) return;
  ObjRef command(Tcl_DuplicateObj(prefix));
  Tcl_ListObjAppendElement(nullptr, command.get(),
                           Tcl_NewStringObj(Tcl_DStringValue(text), Tcl_DStringLength(text)));
  Tcl_DStringSetLength(text, 0);
  *code = Tcl_EvalObjEx(interp, command.get(), 0);
}

#endif  // PAKVOL_FSINDEXWALK_H_
