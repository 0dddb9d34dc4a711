// ::pakvol::fsindex and its handle commands.

#include "fsindexCmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archiveRules.h"
#include "fsindexIO.h"
#include "fsindexLong.h"
#include "fsindexWalk.h"
#include "pagesCmd.h"

namespace {

// Numbers the handles of this process from 1; a failing call uses up a
// number too. Never reset, so names are not reused.
PakvolHandleCounter fsindexHandleCounter;

const char kUnableToCreateIndex[] = "Unable to create index object";
const char kEntryNotFound[] = "Entry not found";
const char kUnableToCreateEntry[] = "Unable to create entry";
const char kUnableToUnset[] = "Unable to unset item";
const char kParameterNotDefined[] = "Parameter not defined";
const char kUnableToExport[] = "Unable to export index: it would exceed 2 GiB";
const char kBeingWalked[] = "Unable to change the index: paths -command is walking it";

struct Subcommand {
  const char* name;  // first, as Tcl_GetIndexFromObjStruct requires
  const char* usage;
  int minWords;  // handle and subcommand included
  int maxWords;
};

enum SubcommandIndex {
  CMD_EXPORT,
  CMD_LIST,
  CMD_GET,
  CMD_GETMTIME,
  CMD_SET,
  CMD_SETMTIME,
  CMD_UNSET,
  CMD_DELETE,
  CMD_SETMETADATA,
  CMD_GETMETADATA,
  CMD_UNSETMETADATA,
  CMD_END,   // the table's first terminator
  CMD_WALK,  // added after the others, which keep their prefixes and lookup list
  CMD_PATHS,
  CMD_CHECKED,
  CMD_EXTENT,
  CMD_RULES,
  CMD_LONGLIST,
  CMD_FIGURES,
  CMD_CHUNKCHECK
};

// In the order of SubcommandIndex, which is also the order Tcl lists them in.
// "paramater" is the usage text scripts have always seen.
const Subcommand commands[] = {
    {"export", "", 2, 3},  // export -digest: the usage shown stays that of export
    {"list", "path", 3, 3},
    {"get", "path", 3, 3},
    {"getmtime", "path", 3, 3},
    {"set", "path mtime ?filedata?", 4, 5},
    {"setmtime", "path mtime", 4, 4},
    {"unset", "path", 3, 3},
    {"delete", "", 2, 2},
    {"setmetadata", "parameter value", 4, 4},
    {"getmetadata", "paramater ?defaultValue?", 3, 4},
    {"unsetmetadata", "parameter", 3, 3},
    {nullptr, nullptr, 0, 0},
    // Added later, after the terminator: found only when no subcommand of
    // the table above matches, so the lookup message keeps listing those.
    {"walk", "", 2, 2},
    {"paths", "?-escaped? ?-match pattern? ?-command prefix?", 2, 7},
    {"checked", "", 2, 2},
    {"extent", "", 2, 2},
    {"rules", "?pagesObject?", 2, 3},
    {"longlist", kFsindexLongUsage, 4, 15},
    {"figures", "", 2, 2},
    {"chunkcheck", "lengths asideBit", 4, 4},
    {nullptr, nullptr, 0, 0},
};

// The component list of a path word: a new object, held by the ObjRef.
// Split on "/" here, not by Tcl's path splitter, whose rules belong to file
// systems (Tcl 8 puts "./" before a later component that starts with ~, lest
// it name a home directory; Tcl 9 takes a leading "//" for a network share).
// A run of slashes at the start is the component "/", every other run
// separates two components, and empty components are dropped.
}  // namespace

ObjRef PakvolFsindexSplitPath(Tcl_Obj* pathWord) {
  Tcl_Size length = 0;
  const char* p = Tcl_GetStringFromObj(pathWord, &length);
  const char* end = p + length;
  ObjRef components(Tcl_NewListObj(0, nullptr));
  if (p < end && *p == '/') {
    Tcl_ListObjAppendElement(nullptr, components.get(), Tcl_NewStringObj("/", 1));
  }
  while (p < end) {
    while (p < end && *p == '/') p++;
    const char* start = p;
    while (p < end && *p != '/') p++;
    if (p > start) {
      Tcl_ListObjAppendElement(nullptr, components.get(), Tcl_NewStringObj(start, p - start));
    }
  }
  return components;
}

namespace {

// Sets the fixed message `msg` with the error code PAKVOL why ?detail?;
// returns TCL_ERROR.
int CodedError(Tcl_Interp* interp, const char* msg, const char* why, const char* detail) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(msg, -1));
  Tcl_SetErrorCode(interp, "PAKVOL", why, detail, static_cast<char*>(nullptr));
  return TCL_ERROR;
}

// What a failed call was doing to the entry at its path.
enum EntryUse { ENTRY_READ, ENTRY_LIST, ENTRY_MAKE_DIRECTORY, ENTRY_MAKE_FILE, ENTRY_UNSET };

// Sets the fixed message `msg` with the error code PAKVOL REASON pathWord,
// the reason read from what the path names now: ROOT (the root cannot be
// made or removed), NOENTRY (the entry, or a directory above it, is
// missing), NOTDIR (a file stands where a directory is needed), NAMETOOLONG,
// KIND (an entry of the other kind is there), NOTEMPTY (a directory with
// children) or TOOLARGE (more chunks than an entry holds). Returns
// TCL_ERROR.
int EntryError(Tcl_Interp* interp, Pakvol_Fsindex* index, const char* msg, Tcl_Obj* pathWord,
               EntryUse use) {
  ObjRef path = PakvolFsindexSplitPath(pathWord);
  Tcl_Size count = 0;
  Tcl_Obj** names = nullptr;
  Tcl_ListObjGetElements(nullptr, path.get(), &count, &names);
  bool making = use == ENTRY_MAKE_DIRECTORY || use == ENTRY_MAKE_FILE;
  // The longest leading part of the path that names an entry: every shorter
  // one names a directory, so a binary search finds it (a tree may be
  // thousands of levels deep).
  Tcl_Size found = 0;
  Tcl_Size missing = count + 1;
  Pakvol_FsindexEntry* entry = index->root;
  while (missing - found > 1) {
    Tcl_Size middle = found + (missing - found) / 2;
    ObjRef part(Tcl_NewListObj(middle, names));
    Pakvol_FsindexEntry* e = Pakvol_FsindexGet(index, part.get());
    if (e != nullptr) {
      found = middle;
      entry = e;
    } else {
      missing = middle;
    }
  }
  bool isDirectory = entry->chunkCount == PAKVOL_FSINDEX_DIRECTORY;
  const char* why = "TOOLARGE";
  if (count == 0 && use != ENTRY_LIST) {
    why = "ROOT";
  } else if (found < count) {
    if (!isDirectory) {
      why = "NOTDIR";
    } else if (found + 1 < count || !making) {
      why = "NOENTRY";
    } else {
      Tcl_Size nameLength = 0;
      Tcl_GetStringFromObj(names[count - 1], &nameLength);
      if (nameLength > PAKVOL_FSINDEX_MAX_NAME) why = "NAMETOOLONG";
    }
  } else if (use == ENTRY_LIST) {
    why = "NOTDIR";
  } else if (use == ENTRY_UNSET) {
    why = "NOTEMPTY";
  } else if (making && isDirectory != (use == ENTRY_MAKE_DIRECTORY)) {
    why = "KIND";
  }
  return CodedError(interp, msg, why, Tcl_GetString(pathWord));
}


// walk: every entry below the root in one flat list, in the order of
// WalkEntries, six words each: depth (1 for the root's children), kind (d or
// f), name, mtime, size and chunk list (0 and empty for a directory). One
// call however deep the tree: a directory's place is its depth, so no path
// is split or looked up.
int WalkCmd(Tcl_Interp* interp, Pakvol_Fsindex* index) {
  ObjRef result(Tcl_NewListObj(0, nullptr));
  ObjRef kindDir(Tcl_NewStringObj("d", 1));
  ObjRef kindFile(Tcl_NewStringObj("f", 1));
  ObjRef zero(Tcl_NewWideIntObj(0));
  ObjRef none(Tcl_NewObj());
  WalkEntries(index, [&](int depth, Pakvol_FsindexEntry* e) {
    bool isDir = e->chunkCount == PAKVOL_FSINDEX_DIRECTORY;
    Tcl_Obj* words[6] = {Tcl_NewIntObj(depth),
                         isDir ? kindDir.get() : kindFile.get(),
                         Tcl_NewStringObj(e->name, e->nameLength),
                         Tcl_NewWideIntObj(e->mtime),
                         isDir ? zero.get() : Tcl_NewWideIntObj(e->file.fileSize),
                         isDir ? none.get() : PakvolChunkListObj(e)};
    for (Tcl_Obj* word : words) Tcl_ListObjAppendElement(nullptr, result.get(), word);
  });
  Tcl_SetObjResult(interp, result.get());
  return TCL_OK;
}

// The characters paths -escaped writes as an escape: the backslash, the C0
// controls, DEL and the C1 controls.
bool IsEscapedChar(int ch) { return ch == '\\' || ch < 0x20 || (ch >= 0x7f && ch < 0xa0); }

// A byte of a name that is not UTF-8, as the folder handles give it.
bool IsRawByte(int ch) { return ch >= 0xf780 && ch <= 0xf7ff; }

}  // namespace

// Appends a name as paths -escaped shows it. A name with no backslash and
// only printable characters is appended as it is; in any other, the
// backslash becomes two and each control character \xHH (upper-case hex),
// the other characters staying as Tcl reads them. With rawOctal a byte that
// is not UTF-8 (U+F780 to U+F7FF, as the folder handles give it) is shown
// as tar shows it, \ooo, and a name holding one is never plain.
void PakvolAppendEscapedName(Tcl_DString* out, const char* name, int length, bool rawOctal) {
  const char* end = name + length;
  // One ch for the whole name: on Tcl 8, Tcl_UtfToUniChar reads a
  // character beyond U+FFFF in two calls, the second finishing the pair the
  // first began in ch.
  Tcl_UniChar ch = 0;
  bool plain = true;
  for (const char* p = name; p < end && plain;) {
    p += Tcl_UtfToUniChar(p, &ch);
    plain = ch != '\\' && Tcl_UniCharIsPrint(ch) && !(rawOctal && IsRawByte(ch));
  }
  if (plain) {
    Tcl_DStringAppend(out, name, length);
    return;
  }
  ch = 0;
  for (const char* p = name; p < end;) {
    int n = Tcl_UtfToUniChar(p, &ch);
    if (IsEscapedChar(ch)) {
      char escape[8];
      int k = ch == '\\'
                  ? std::snprintf(escape, sizeof escape, "\\\\")
                  : std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(ch));
      Tcl_DStringAppend(out, escape, k);
    } else if (rawOctal && IsRawByte(ch)) {
      char escape[8];
      Tcl_DStringAppend(out, escape,
                        std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(ch - 0xf700)));
    } else if (ch >= 0xd800 && ch <= 0xdfff) {
      Tcl_DStringAppend(out, p, n);  // half of a pair: the bytes as they are
    } else {
      char utf[8];
      Tcl_DStringAppend(out, utf, Tcl_UniCharToUtf(ch, utf));
    }
    p += n;
  }
}

namespace {

// The text paths -command hands over at a time: at least this many bytes,
// up to the end of a line.
const int kPathsChunk = 65536;

// paths ?-escaped? ?-match pattern? ?-command prefix?: one text of a line
// per entry in the order of WalkEntries, each line the entry's names from
// the root joined with "/", a directory's followed by "/", and every line
// ended by a newline. -escaped shows each name as AppendEscapedName does.
// With -match, an entry is listed when its path (as shown, without the
// directory's "/") matches the pattern as string match does, and so is
// everything below a directory that matches. Without -command the result is
// the text (empty when nothing is listed); with it, the text goes in pieces
// of about kPathsChunk bytes, each appended as one word to the command
// prefix and run, so that a listing larger than the index costs no more
// memory, and the result is the number of lines. An error of the command
// stops the walk and is the result. While the command runs the tree cannot
// change (set, unset and delete fail), and an index whose handle goes away
// stays alive until the walk ends.
int PathsCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, int objc, Tcl_Obj* const objv[]) {
  static const char* const options[] = {"-escaped", "-match", "-command", nullptr};
  bool escaped = false;
  const char* pattern = nullptr;
  Tcl_Obj* prefix = nullptr;
  for (int i = 2; i < objc; i++) {
    int option;
    if (Tcl_GetIndexFromObj(interp, objv[i], options, "option", 0, &option) != TCL_OK) {
      return TCL_ERROR;
    }
    if (option == 0) {
      escaped = true;
    } else if (i + 1 >= objc) {
      Tcl_WrongNumArgs(interp, 2, objv, commands[CMD_PATHS].usage);
      return TCL_ERROR;
    } else if (option == 1) {
      pattern = Tcl_GetString(objv[++i]);
    } else {
      prefix = objv[++i];
    }
  }
  Tcl_Size prefixWords = 0;
  if (prefix != nullptr && Tcl_ListObjLength(interp, prefix, &prefixWords) != TCL_OK) {
    return TCL_ERROR;
  }
  ObjRef keptPrefix(prefix);  // the script may change the word it came from
  Tcl_DString path;           // the current entry's path as shown
  Tcl_DStringInit(&path);
  Tcl_DString text;  // the lines not yet handed over
  Tcl_DStringInit(&text);
  PakvolFsindexStack<Tcl_Size> ends;  // the length of the path at each depth
  int pathDepth = 0;
  int matchedDepth = 0;  // of the outermost matching directory open, or 0
  Tcl_WideInt lines = 0;
  int code = TCL_OK;
  auto handOver = [&]() { PakvolHandOverText(interp, prefix, &text, &code); };
  PakvolWalkHeld(index, [&](int depth, Pakvol_FsindexEntry* e) {
    if (code != TCL_OK) return;
    for (; pathDepth >= depth; pathDepth--) ends.Pop();
    Tcl_DStringSetLength(&path, depth > 1 ? *ends.Top() : 0);
    if (depth > 1) Tcl_DStringAppend(&path, "/", 1);
    if (escaped) {
      PakvolAppendEscapedName(&path, e->name, e->nameLength, false);
    } else {
      Tcl_DStringAppend(&path, e->name, e->nameLength);
    }
    *ends.Push() = Tcl_DStringLength(&path);
    pathDepth = depth;
    if (depth <= matchedDepth) matchedDepth = 0;
    if (!matchedDepth && pattern != nullptr && !Tcl_StringMatch(Tcl_DStringValue(&path), pattern)) {
      return;
    }
    bool isDir = e->chunkCount == PAKVOL_FSINDEX_DIRECTORY;
    if (isDir && !matchedDepth && pattern != nullptr) matchedDepth = depth;
    Tcl_DStringAppend(&text, Tcl_DStringValue(&path), Tcl_DStringLength(&path));
    Tcl_DStringAppend(&text, isDir ? "/\n" : "\n", -1);
    lines++;
    if (prefix != nullptr && Tcl_DStringLength(&text) >= kPathsChunk) handOver();
  }, [&]() {
    if (prefix != nullptr) handOver();
  });
  Tcl_DStringFree(&path);
  if (prefix == nullptr) {
    Tcl_DStringResult(interp, &text);
    return TCL_OK;
  }
  Tcl_DStringFree(&text);
  if (code != TCL_OK) return code;
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(lines));
  return TCL_OK;
}

// extent: {depth D length L entries N}: the depth of the deepest entry (1
// for the root's children, 0 for an empty tree), the bytes of the longest
// path (names joined with "/", as stored), and the number of entries. One
// walk in storage order, nothing built per entry, so a reader can refuse a
// tree before it lists or walks it.
int ExtentCmd(Tcl_Interp* interp, Pakvol_Fsindex* index) {
  struct Frame {
    Pakvol_FsindexEntry** children;
    int count;
    int next;
    Tcl_WideInt length;  // of the directory's path
    int depth;           // of the directory: 0 for the root
  };
  PakvolFsindexStack<Frame> open;
  Frame* root = open.Push();
  root->children = PakvolFsindexChildren(index->root, &root->count);
  root->next = 0;
  root->length = -1;  // so that a child of the root adds no "/"
  root->depth = 0;
  Tcl_WideInt depth = 0, longest = 0, entries = 0;
  while (!open.Empty()) {
    Frame* top = open.Top();
    if (top->next >= top->count) {
      Pakvol_FsindexListFree(top->children);
      open.Pop();
      continue;
    }
    Pakvol_FsindexEntry* e = top->children[top->next++];
    Tcl_WideInt length = top->length + 1 + e->nameLength;
    int entryDepth = top->depth + 1;
    entries++;
    if (length > longest) longest = length;
    if (entryDepth > depth) depth = entryDepth;
    if (e->chunkCount != PAKVOL_FSINDEX_DIRECTORY) continue;
    Frame* frame = open.Push();  // top is not used after this
    frame->children = PakvolFsindexChildren(e, &frame->count);
    frame->next = 0;
    frame->length = length;
    frame->depth = entryDepth;
  }
  Tcl_Obj* words[6] = {Tcl_NewStringObj("depth", -1),   Tcl_NewWideIntObj(depth),
                       Tcl_NewStringObj("length", -1),  Tcl_NewWideIntObj(longest),
                       Tcl_NewStringObj("entries", -1), Tcl_NewWideIntObj(entries)};
  Tcl_SetObjResult(interp, Tcl_NewListObj(6, words));
  return TCL_OK;
}

// export ?-digest?: with -digest the export ends with the digest item that
// the import checks (fsindexIO.h). Any other third word is the wrong number
// of arguments, as it always was.
int ExportCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, int objc, Tcl_Obj* const objv[]) {
  static const char* const options[] = {"-digest", nullptr};
  int option;
  if (objc == 3 &&
      Tcl_GetIndexFromObj(nullptr, objv[2], options, "option", TCL_EXACT, &option) != TCL_OK) {
    Tcl_WrongNumArgs(interp, 2, objv, commands[CMD_EXPORT].usage);
    return TCL_ERROR;
  }
  Tcl_Obj* blob = objc == 3 ? PakvolFsindexToObjectChecked(index) : Pakvol_FsindexToObject(index);
  if (blob == nullptr) return CodedError(interp, kUnableToExport, "TOOLARGE", nullptr);
  Tcl_SetObjResult(interp, blob);
  return TCL_OK;
}

int ListCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, Tcl_Obj* pathWord) {
  ObjRef path = PakvolFsindexSplitPath(pathWord);
  int count;
  Pakvol_FsindexEntry** children = Pakvol_FsindexList(index, path.get(), &count);
  if (children == nullptr) return EntryError(interp, index, kEntryNotFound, pathWord, ENTRY_LIST);
  Tcl_Obj* names = Tcl_NewListObj(0, nullptr);
  for (int i = 0; i < count; i++) {
    Tcl_ListObjAppendElement(nullptr, names,
                             Tcl_NewStringObj(children[i]->name, children[i]->nameLength));
  }
  Pakvol_FsindexListFree(children);
  Tcl_SetObjResult(interp, names);
  return TCL_OK;
}

int GetCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, Tcl_Obj* pathWord, bool mtimeOnly) {
  ObjRef path = PakvolFsindexSplitPath(pathWord);
  Pakvol_FsindexEntry* e = Pakvol_FsindexGet(index, path.get());
  if (e == nullptr) return EntryError(interp, index, kEntryNotFound, pathWord, ENTRY_READ);
  Tcl_Obj* mtime = Tcl_NewWideIntObj(e->mtime);
  if (mtimeOnly) {
    Tcl_SetObjResult(interp, mtime);
  } else if (e->chunkCount == PAKVOL_FSINDEX_DIRECTORY) {
    Tcl_SetObjResult(interp, Tcl_NewListObj(1, &mtime));
  } else {
    Tcl_Obj* fields[3] = {mtime, Tcl_NewWideIntObj(e->file.fileSize), PakvolChunkListObj(e)};
    Tcl_SetObjResult(interp, Tcl_NewListObj(3, fields));
  }
  return TCL_OK;
}

// Converts the chunk words into the new file's chunks and sums its size.
// False, with Tcl's message, at the first word that is not an integer.
bool FillChunks(Tcl_Interp* interp, Pakvol_FsindexEntry* e, Tcl_Obj* const* words) {
  int* chunks = e->file.chunks;
  e->file.fileSize = 0;
  for (int i = 0; i < 3 * e->chunkCount; i++) {
    if (Tcl_GetIntFromObj(interp, words[i], &chunks[i]) != TCL_OK) return false;
  }
  for (int i = 2; i < 3 * e->chunkCount; i += 3) e->file.fileSize += chunks[i];
  return true;
}

// set path mtime ?chunkList?: without a chunk list, a directory. Words past
// the last whole chunk are ignored and never converted.
int SetCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, int objc, Tcl_Obj* const objv[]) {
  Tcl_WideInt mtime;
  if (Tcl_GetWideIntFromObj(interp, objv[3], &mtime) != TCL_OK) return TCL_ERROR;
  ObjRef path = PakvolFsindexSplitPath(objv[2]);
  if (objc == 4) {
    Pakvol_FsindexEntry* dir = Pakvol_FsindexSet(index, path.get(), PAKVOL_FSINDEX_DIRECTORY);
    if (dir == nullptr) {
      return EntryError(interp, index, kUnableToCreateEntry, objv[2], ENTRY_MAKE_DIRECTORY);
    }
    dir->mtime = mtime;
    return TCL_OK;
  }
  Tcl_Size wordCount;
  Tcl_Obj** words;
  if (Tcl_ListObjGetElements(interp, objv[4], &wordCount, &words) != TCL_OK) return TCL_ERROR;
  if (wordCount / 3 > INT_MAX) {
    return EntryError(interp, index, kUnableToCreateEntry, objv[2], ENTRY_MAKE_FILE);
  }
  Pakvol_FsindexEntry* file = Pakvol_FsindexSet(index, path.get(), static_cast<int>(wordCount / 3));
  if (file == nullptr)
    return EntryError(interp, index, kUnableToCreateEntry, objv[2], ENTRY_MAKE_FILE);
  if (!FillChunks(interp, file, words)) {
    // The new entry already replaced any file there; half-filled it would lie.
    Pakvol_FsindexUnset(index, path.get());
    return TCL_ERROR;
  }
  file->mtime = mtime;
  return TCL_OK;
}

int SetmtimeCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, Tcl_Obj* const objv[]) {
  Tcl_WideInt mtime;
  if (Tcl_GetWideIntFromObj(interp, objv[3], &mtime) != TCL_OK) return TCL_ERROR;
  ObjRef path = PakvolFsindexSplitPath(objv[2]);
  Pakvol_FsindexEntry* e = Pakvol_FsindexGet(index, path.get());
  if (e == nullptr) return EntryError(interp, index, kEntryNotFound, objv[2], ENTRY_READ);
  e->mtime = mtime;
  return TCL_OK;
}

int UnsetCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, Tcl_Obj* pathWord) {
  ObjRef path = PakvolFsindexSplitPath(pathWord);
  if (!Pakvol_FsindexUnset(index, path.get())) {
    return EntryError(interp, index, kUnableToUnset, pathWord, ENTRY_UNSET);
  }
  return TCL_OK;
}

int GetmetadataCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, int objc, Tcl_Obj* const objv[]) {
  Tcl_Obj* value = Pakvol_FsindexGetMetadata(index, Tcl_GetString(objv[2]));
  if (value == nullptr && objc == 4) value = objv[3];
  if (value == nullptr) {
    return CodedError(interp, kParameterNotDefined, "NOPARAMETER", Tcl_GetString(objv[2]));
  }
  Tcl_SetObjResult(interp, value);
  return TCL_OK;
}

int UnsetmetadataCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, Tcl_Obj* key) {
  if (!Pakvol_FsindexUnsetMetadata(index, Tcl_GetString(key))) {
    return CodedError(interp, kParameterNotDefined, "NOPARAMETER", Tcl_GetString(key));
  }
  return TCL_OK;
}

// rules ?pagesObject?: what the metadata says of reading the archive
// (archiveRules.h) as a dict, or its refusal as an error with a PAKVOL
// FORMAT code.
int RulesCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, int objc, Tcl_Obj* const objv[]) {
  Pakvol_Pages* pages = nullptr;
  if (objc == 3) {
    pages = Pakvol_PagesGetHandle(interp, Tcl_GetString(objv[2]));
    if (pages == nullptr) return PakvolCmdError(interp, "Unable to find pages object");
  }
  Pakvol_ArchiveFacts facts;
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  if (!Pakvol_ArchiveCheck(pages, index, &facts, &failure)) {
    return Pakvol_FailureReport(interp, &failure, facts.refusal);
  }
  Tcl_Obj* result = Tcl_NewListObj(0, nullptr);
  const struct {
    const char* key;
    int value;
  } items[] = {{"format", facts.format},
               {"pagesize", facts.pageSize},
               {"maxpagesize", facts.recordedMax},
               {"largestpage", facts.largestPage}};
  for (const auto& item : items) {
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj(item.key, -1));
    Tcl_ListObjAppendElement(nullptr, result, Tcl_NewIntObj(item.value));
  }
  Tcl_SetObjResult(interp, result);
  return TCL_OK;
}

// Every handle command: client data is its index.
int PakvolFsindexCmd(ClientData clientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  Pakvol_Fsindex* index = static_cast<Pakvol_Fsindex*>(clientData);
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "option ?args?");
    return TCL_ERROR;
  }
  int cmd;
  if (Tcl_GetIndexFromObjStruct(nullptr, objv[1], commands, sizeof(Subcommand), "command", 0,
                                &cmd) != TCL_OK) {
    if (Tcl_GetIndexFromObjStruct(nullptr, objv[1], commands + CMD_END + 1, sizeof(Subcommand),
                                  "command", 0, &cmd) == TCL_OK) {
      cmd += CMD_END + 1;
    } else if (Tcl_GetIndexFromObjStruct(interp, objv[1], commands, sizeof(Subcommand), "command",
                                         0, &cmd) != TCL_OK) {
      return TCL_ERROR;
    }
  }
  if (objc < commands[cmd].minWords || objc > commands[cmd].maxWords) {
    Tcl_WrongNumArgs(interp, 2, objv, commands[cmd].usage);
    return TCL_ERROR;
  }
  if (index->walkers > 0 && (cmd == CMD_SET || cmd == CMD_UNSET || cmd == CMD_DELETE)) {
    return CodedError(interp, kBeingWalked, "WALKING", nullptr);
  }
  switch (static_cast<SubcommandIndex>(cmd)) {
    case CMD_EXPORT: return ExportCmd(interp, index, objc, objv);
    case CMD_LIST: return ListCmd(interp, index, objv[2]);
    case CMD_GET: return GetCmd(interp, index, objv[2], false);
    case CMD_GETMTIME: return GetCmd(interp, index, objv[2], true);
    case CMD_SET: return SetCmd(interp, index, objc, objv);
    case CMD_SETMTIME: return SetmtimeCmd(interp, index, objv);
    case CMD_UNSET: return UnsetCmd(interp, index, objv[2]);
    case CMD_DELETE:
      // By the name as typed, so a renamed handle deletes itself; the
      // deletion callback frees the index, which is not touched after.
      Tcl_DeleteCommand(interp, Tcl_GetString(objv[0]));
      return TCL_OK;
    case CMD_SETMETADATA:
      if (PakvolCheckBytes(interp, objv[3]) != TCL_OK) return TCL_ERROR;
      Pakvol_FsindexSetMetadata(index, Tcl_GetString(objv[2]), objv[3]);
      return TCL_OK;
    case CMD_GETMETADATA: return GetmetadataCmd(interp, index, objc, objv);
    case CMD_UNSETMETADATA: return UnsetmetadataCmd(interp, index, objv[2]);
    case CMD_WALK: return WalkCmd(interp, index);
    case CMD_PATHS: return PathsCmd(interp, index, objc, objv);
    case CMD_CHECKED: Tcl_SetObjResult(interp, Tcl_NewBooleanObj(index->checked)); return TCL_OK;
    case CMD_EXTENT: return ExtentCmd(interp, index);
    case CMD_RULES: return RulesCmd(interp, index, objc, objv);
    case CMD_LONGLIST: return PakvolFsindexLongCmd(interp, index, objc, objv);
    case CMD_FIGURES: return PakvolFsindexPiecesCmd(interp, index);
    case CMD_CHUNKCHECK: return PakvolFsindexChunkCheckCmd(interp, index, objv[2], objv[3]);
    case CMD_END: break;
  }
  return TCL_ERROR;  // not reached: the lookup only yields table rows
}

// The free procedure given to Tcl_EventuallyFree: runs once the handle is
// gone and no paths -command walk holds the index any more.
#if TCL_MAJOR_VERSION > 8
void PakvolFsindexFree(void* block) {
#else
void PakvolFsindexFree(char* block) {
#endif
  Pakvol_FsindexFini(reinterpret_cast<Pakvol_Fsindex*>(block));
}

void PakvolFsindexDeleteProc(ClientData clientData) {
  Tcl_EventuallyFree(clientData, PakvolFsindexFree);
}

// ::pakvol::fsindex ?binaryData?, and ::pakvol::fsindex -wholenames
// binaryData, whose import keeps a name holding a 0 byte whole
// (PakvolFsindexImport). The option is taken only before an export, which
// never starts with it, so every other call keeps its meaning and message.
int PakvolRegisterFsindexObjectCmd(ClientData, Tcl_Interp* interp, int objc,
                                   Tcl_Obj* const objv[]) {
  char name[48];
  std::snprintf(name, sizeof name, "::pakvol::fsindexhandle%d", fsindexHandleCounter.Next());
  bool wholeNames = objc == 3 && std::strcmp(Tcl_GetString(objv[1]), "-wholenames") == 0;
  if (wholeNames) {
    objc--;
    objv++;
  }
  if (objc > 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "?binaryData?");
    return TCL_ERROR;
  }
  if (objc == 2 && PakvolCheckBytes(interp, objv[1]) != TCL_OK) return TCL_ERROR;
  const char* why = nullptr;
  Pakvol_Fsindex* index =
      objc == 2 ? PakvolFsindexImport(objv[1], &why, wholeNames) : Pakvol_FsindexInit();
  if (index == nullptr) {
    // The error code says what is wrong with the export.
    PakvolCmdError(interp, kUnableToCreateIndex);
    Tcl_SetErrorCode(interp, "PAKVOL", "INDEX", why, static_cast<char*>(nullptr));
    return TCL_ERROR;
  }
  Tcl_CreateObjCommand(interp, name, PakvolFsindexCmd, index, PakvolFsindexDeleteProc);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
  return TCL_OK;
}

}  // namespace

extern "C" {

int Pakvol_InitFsindexCmd(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "::pakvol::fsindex", PakvolRegisterFsindexObjectCmd, nullptr,
                       nullptr);
  return TCL_OK;
}

Pakvol_Fsindex* Pakvol_FsindexGetHandle(Tcl_Interp* interp, const char* name) {
  Tcl_CmdInfo info;
  if (!Tcl_GetCommandInfo(interp, name, &info) || info.objProc != PakvolFsindexCmd) {
    return nullptr;
  }
  return static_cast<Pakvol_Fsindex*>(info.objClientData);
}

}  // extern "C"
