// The tool's listings of an index handle made in one walk of the tree:
// `longlist`, the lines of list -l, and `figures`, the figures of info.

#include "fsindexLong.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fsindexWalk.h"

namespace {

// The text handed to the command at a time: at least this many bytes, up to
// the end of a line.
const int kLongChunk = 65536;

// A value of a dict, or NULL when the dict is NULL, not a dict or lacks the
// key. Borrowed from the dict.
Tcl_Obj* DictValue(Tcl_Obj* dict, const char* key) {
  if (dict == nullptr) return nullptr;
  ObjRef keyObj(Tcl_NewStringObj(key, -1));
  Tcl_Obj* value = nullptr;
  if (Tcl_DictObjGet(nullptr, dict, keyObj.get(), &value) != TCL_OK) return nullptr;
  return value;
}

// Whether Tcl's `string is entier -strict` takes the word: asked of Tcl, so
// that its rules hold to the letter (the words are the rare nodes' numbers).
bool IsEntier(Tcl_Interp* interp, Tcl_Obj* word) {
  Tcl_Obj* words[] = {Tcl_NewStringObj("::string", -1), Tcl_NewStringObj("is", -1),
                      Tcl_NewStringObj("entier", -1), Tcl_NewStringObj("-strict", -1), word};
  for (Tcl_Obj* w : words) Tcl_IncrRefCount(w);
  int yes = 0;
  if (Tcl_EvalObjv(interp, 5, words, TCL_EVAL_GLOBAL) == TCL_OK) {
    Tcl_GetBooleanFromObj(nullptr, Tcl_GetObjResult(interp), &yes);
  }
  Tcl_ResetResult(interp);
  for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
  return yes != 0;
}

// Appends a device's number (a word IsEntier takes, or NULL for 0) as Tcl's
// expr gives it: 0x10 as 16.
void AppendNumber(Tcl_Interp* interp, Tcl_DString* out, Tcl_Obj* word) {
  Tcl_Obj* value = nullptr;
  if (word == nullptr || Tcl_ExprObj(interp, word, &value) != TCL_OK) {
    Tcl_ResetResult(interp);
    Tcl_DStringAppend(out, word != nullptr ? Tcl_GetString(word) : "0", -1);
    return;
  }
  Tcl_DStringAppend(out, Tcl_GetString(value), -1);
  Tcl_DecrRefCount(value);
}

// Times as `clock format` shows them to the minute, asked of Tcl once per
// minute of the times listed: a minute whose first and last second show
// alike is kept, any other time is asked for on its own. A time Tcl cannot
// format shows as its number.
class MinuteTimes {
 public:
  explicit MinuteTimes(Tcl_Interp* interp) : interp_(interp) {
    Tcl_InitHashTable(&kept_, TCL_STRING_KEYS);
  }
  MinuteTimes(const MinuteTimes&) = delete;
  MinuteTimes& operator=(const MinuteTimes&) = delete;
  ~MinuteTimes() {
    Tcl_HashSearch search;
    for (Tcl_HashEntry* h = Tcl_FirstHashEntry(&kept_, &search); h != nullptr;
         h = Tcl_NextHashEntry(&search)) {
      Tcl_DecrRefCount(static_cast<Tcl_Obj*>(Tcl_GetHashValue(h)));
    }
    Tcl_DeleteHashTable(&kept_);
  }

  // Appends the time to out.
  void Append(Tcl_DString* out, Tcl_WideInt mtime) {
    const Tcl_WideInt limit = static_cast<Tcl_WideInt>(1) << 62;
    if (mtime > -limit && mtime < limit) {
      Tcl_WideInt minute = mtime >= 0 ? mtime / 60 * 60 : -((-mtime + 59) / 60) * 60;
      char key[32];
      std::snprintf(key, sizeof key, "%lld", static_cast<long long>(minute));
      int isNew = 0;
      Tcl_HashEntry* h = Tcl_CreateHashEntry(&kept_, key, &isNew);
      if (isNew) {
        ObjRef first(Format(minute));
        ObjRef last(Format(minute + 59));
        Tcl_Obj* shown = nullptr;
        if (first.get() != nullptr && last.get() != nullptr &&
            std::strcmp(Tcl_GetString(first.get()), Tcl_GetString(last.get())) == 0) {
          shown = first.get();
          Tcl_IncrRefCount(shown);
        } else {
          shown = Tcl_NewObj();  // empty: this minute is formatted time by time
          Tcl_IncrRefCount(shown);
        }
        Tcl_SetHashValue(h, shown);
      }
      Tcl_Size length = 0;
      const char* text = Tcl_GetStringFromObj(static_cast<Tcl_Obj*>(Tcl_GetHashValue(h)), &length);
      if (length > 0) {
        Tcl_DStringAppend(out, text, length);
        return;
      }
    }
    ObjRef shown(Format(mtime));
    if (shown.get() != nullptr) {
      Tcl_DStringAppend(out, Tcl_GetString(shown.get()), -1);
    } else {
      char number[32];
      Tcl_DStringAppend(out, number,
                        std::snprintf(number, sizeof number, "%lld", static_cast<long long>(mtime)));
    }
  }

 private:
  // The time as clock format shows it, handed over, or NULL when it fails.
  Tcl_Obj* Format(Tcl_WideInt t) {
    Tcl_Obj* words[] = {Tcl_NewStringObj("::clock", -1), Tcl_NewStringObj("format", -1),
                        Tcl_NewWideIntObj(t), Tcl_NewStringObj("-format", -1),
                        Tcl_NewStringObj("%Y-%m-%d %H:%M", -1)};
    for (Tcl_Obj* w : words) Tcl_IncrRefCount(w);
    Tcl_Obj* shown = nullptr;
    if (Tcl_EvalObjv(interp_, 5, words, TCL_EVAL_GLOBAL) == TCL_OK) {
      shown = Tcl_GetObjResult(interp_);
      Tcl_IncrRefCount(shown);
    }
    Tcl_ResetResult(interp_);
    for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
    return shown;
  }

  Tcl_Interp* interp_;
  Tcl_HashTable kept_;  // minute -> its text (a Tcl_Obj, one reference), empty when uneven
};

// What the listing reads of the tool's records, each a dict keyed by path
// (names joined with "/"), or NULL.
struct Records {
  Tcl_Obj* attrs;   // path -> {mode M link L}, each when recorded
  Tcl_Obj* owners;  // path -> {uid gid user group}
  Tcl_Obj* nodes;   // path -> node dict
};

// A name or link target as the tool shows it: escaped unless raw.
void AppendShown(Tcl_DString* out, const char* text, Tcl_Size length, bool raw) {
  if (raw) {
    Tcl_DStringAppend(out, text, length);
  } else {
    PakvolAppendEscapedName(out, text, static_cast<int>(length), true);
  }
}

// The node recorded for the entry that its index entry bears out: a FIFO or
// a device for an entry without chunks, a second name whose first holds the
// same chunks. Borrowed, or NULL.
Tcl_Obj* EntryNode(Tcl_Interp* interp, Pakvol_Fsindex* index, Tcl_Obj* nodes, Tcl_Obj* key,
                   const Pakvol_FsindexEntry* e) {
  Tcl_Obj* node = nullptr;
  if (nodes == nullptr || Tcl_DictObjGet(nullptr, nodes, key, &node) != TCL_OK ||
      node == nullptr) {
    return nullptr;
  }
  int chunkCount = e->chunkCount == PAKVOL_FSINDEX_DIRECTORY ? 0 : e->chunkCount;
  if (Tcl_Obj* type = DictValue(node, "type")) {
    const char* t = Tcl_GetString(type);
    if (chunkCount != 0 ||
        (std::strcmp(t, "fifo") != 0 && std::strcmp(t, "characterSpecial") != 0 &&
         std::strcmp(t, "blockSpecial") != 0)) {
      return nullptr;
    }
    for (const char* number : {"major", "minor"}) {
      Tcl_Obj* value = DictValue(node, number);
      if (value != nullptr && !IsEntier(interp, value)) return nullptr;
    }
    return node;
  }
  if (Tcl_Obj* first = DictValue(node, "hardlink")) {
    ObjRef path = PakvolFsindexSplitPath(first);
    const Pakvol_FsindexEntry* f = Pakvol_FsindexGet(index, path.get());
    if (f == nullptr || f->chunkCount == PAKVOL_FSINDEX_DIRECTORY || f->chunkCount != chunkCount ||
        (chunkCount > 0 && std::memcmp(f->file.chunks, e->file.chunks,
                                       sizeof(int) * 3 * static_cast<size_t>(chunkCount)) != 0)) {
      return nullptr;
    }
    return node;
  }
  return nullptr;  // a sparse file's node changes nothing of its line
}

// Appends "user/group" of an owner, or "-/-".
void AppendOwner(Tcl_DString* out, Tcl_Obj* owners, Tcl_Obj* key) {
  Tcl_Obj* owner = nullptr;
  Tcl_Size n = 0;
  Tcl_Obj** fields = nullptr;
  if (owners == nullptr || Tcl_DictObjGet(nullptr, owners, key, &owner) != TCL_OK ||
      owner == nullptr || Tcl_ListObjGetElements(nullptr, owner, &n, &fields) != TCL_OK || n < 4) {
    Tcl_DStringAppend(out, "-/-", 3);
    return;
  }
  for (int i = 0; i < 2; i++) {
    Tcl_Size length = 0;
    const char* name = Tcl_GetStringFromObj(fields[2 + i], &length);
    if (length == 0) name = Tcl_GetStringFromObj(fields[i], &length);
    if (i) Tcl_DStringAppend(out, "/", 1);
    Tcl_DStringAppend(out, name, length);
  }
}

// Appends the ten letters of type and mode, as tar -tv shows them.
void AppendBits(Tcl_DString* out, char type, int mode) {
  char bits[10] = {type};
  static const int kSpecial[3] = {04000, 02000, 01000};
  for (int i = 0; i < 3; i++) {
    int shift = 6 - 3 * i;
    bits[1 + 3 * i] = (mode >> shift) & 4 ? 'r' : '-';
    bits[2 + 3 * i] = (mode >> shift) & 2 ? 'w' : '-';
    bool on = (mode >> shift) & 1;
    char letter = i == 2 ? 't' : 's';
    bits[3 + 3 * i] = mode & kSpecial[i] ? (on ? letter : static_cast<char>(letter - 'a' + 'A'))
                                         : (on ? 'x' : '-');
  }
  Tcl_DStringAppend(out, bits, 10);
}

}  // namespace

// longlist ?-raw? ?-match pattern? ?-attrs dict? ?-owners dict? ?-nodes
// dict? -command prefix: the lines of list -l in the order of the walk,
// handed to the command prefix in pieces of about kLongChunk bytes; the
// result is the number of entries listed.
int PakvolFsindexLongCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, int objc,
                         Tcl_Obj* const objv[]) {
  static const char* const options[] = {"-raw",   "-match", "-attrs",
                                        "-owners", "-nodes", "-command", nullptr};
  bool raw = false;
  const char* pattern = nullptr;
  Tcl_Obj* given[4] = {nullptr, nullptr, nullptr, nullptr};  // attrs owners nodes prefix
  for (int i = 2; i < objc; i++) {
    int option;
    if (Tcl_GetIndexFromObj(interp, objv[i], options, "option", 0, &option) != TCL_OK) {
      return TCL_ERROR;
    }
    if (option == 0) {
      raw = true;
    } else if (i + 1 >= objc) {
      Tcl_WrongNumArgs(interp, 2, objv, kFsindexLongUsage);
      return TCL_ERROR;
    } else if (option == 1) {
      pattern = Tcl_GetString(objv[++i]);
    } else {
      given[option - 2] = objv[++i];
    }
  }
  Tcl_Size prefixWords = 0;
  if (given[3] == nullptr) {
    Tcl_WrongNumArgs(interp, 2, objv, kFsindexLongUsage);
    return TCL_ERROR;
  }
  if (Tcl_ListObjLength(interp, given[3], &prefixWords) != TCL_OK) return TCL_ERROR;
  for (int i = 0; i < 3; i++) {
    Tcl_Size size = 0;
    if (given[i] != nullptr && Tcl_DictObjSize(interp, given[i], &size) != TCL_OK) {
      return TCL_ERROR;
    }
  }
  // The words are held: the command may change the variables they came from.
  ObjRef held[4] = {ObjRef(given[0]), ObjRef(given[1]), ObjRef(given[2]), ObjRef(given[3])};
  Records records = {given[0], given[1], given[2]};
  Tcl_Obj* prefix = given[3];

  Tcl_DString path;  // the entry's path as shown
  Tcl_DString key;   // its names joined with "/", as the records name it
  Tcl_DString text;  // lines not yet handed over
  Tcl_DString who;   // the line's user/group
  Tcl_DString size;  // the line's size
  for (Tcl_DString* s : {&path, &key, &text, &who, &size}) Tcl_DStringInit(s);
  struct Ends {
    Tcl_Size path;
    Tcl_Size key;
  };
  PakvolFsindexStack<Ends> ends;
  int pathDepth = 0;
  int matchedDepth = 0;
  int width = 19;  // of "user/group size", which grows as tar's does
  Tcl_WideInt lines = 0;
  int code = TCL_OK;
  MinuteTimes times(interp);
  auto handOver = [&]() { PakvolHandOverText(interp, prefix, &text, &code); };
  PakvolWalkHeld(index, [&](int depth, Pakvol_FsindexEntry* e) {
    if (code != TCL_OK) return;
    for (; pathDepth >= depth; pathDepth--) ends.Pop();
    Tcl_DStringSetLength(&path, depth > 1 ? ends.Top()->path : 0);
    Tcl_DStringSetLength(&key, depth > 1 ? ends.Top()->key : 0);
    if (depth > 1) {
      Tcl_DStringAppend(&path, "/", 1);
      Tcl_DStringAppend(&key, "/", 1);
    }
    AppendShown(&path, e->name, e->nameLength, raw);
    Tcl_DStringAppend(&key, e->name, e->nameLength);
    Ends* end = ends.Push();
    end->path = Tcl_DStringLength(&path);
    end->key = Tcl_DStringLength(&key);
    pathDepth = depth;
    if (depth <= matchedDepth) matchedDepth = 0;
    if (!matchedDepth && pattern != nullptr && !Tcl_StringMatch(Tcl_DStringValue(&path), pattern)) {
      return;
    }
    bool isDir = e->chunkCount == PAKVOL_FSINDEX_DIRECTORY;
    if (isDir && !matchedDepth) matchedDepth = depth;
    lines++;

    ObjRef keyObj(Tcl_NewStringObj(Tcl_DStringValue(&key), Tcl_DStringLength(&key)));
    Tcl_Obj* attrs = nullptr;
    if (records.attrs != nullptr) {
      Tcl_DictObjGet(nullptr, records.attrs, keyObj.get(), &attrs);
    }
    Tcl_Obj* link = DictValue(attrs, "link");
    Tcl_Obj* node = EntryNode(interp, index, records.nodes, keyObj.get(), e);
    char type = isDir ? 'd' : link != nullptr ? 'l' : '-';
    int mode = isDir ? 0755 : link != nullptr ? 0777 : 0644;
    if (Tcl_Obj* m = DictValue(attrs, "mode")) Tcl_GetIntFromObj(nullptr, m, &mode);
    Tcl_DStringSetLength(&size, 0);
    Tcl_Obj* firstName = nullptr;
    Tcl_Obj* nodeType = nullptr;
    if (link == nullptr && node != nullptr) {
      firstName = DictValue(node, "hardlink");
      if (firstName == nullptr) nodeType = DictValue(node, "type");
    }
    if (isDir || link != nullptr || firstName != nullptr) {
      Tcl_DStringAppend(&size, "0", 1);
    } else if (nodeType != nullptr && std::strcmp(Tcl_GetString(nodeType), "fifo") != 0) {
      for (const char* number : {"major", "minor"}) {
        Tcl_Obj* value = DictValue(node, number);
        if (number[1] == 'i') Tcl_DStringAppend(&size, ",", 1);
        AppendNumber(interp, &size, value);
      }
    } else {
      char number[32];
      Tcl_DStringAppend(&size, number,
                        std::snprintf(number, sizeof number, "%lld",
                                      static_cast<long long>(isDir ? 0 : e->file.fileSize)));
    }
    if (firstName != nullptr) {
      type = 'h';
    } else if (nodeType != nullptr) {
      const char* t = Tcl_GetString(nodeType);
      type = t[0] == 'f' ? 'p' : t[0] == 'c' ? 'c' : 'b';
    }
    AppendBits(&text, type, mode);
    Tcl_DStringAppend(&text, " ", 1);
    Tcl_DStringSetLength(&who, 0);
    AppendOwner(&who, records.owners, keyObj.get());
    Tcl_DStringAppend(&text, Tcl_DStringValue(&who), Tcl_DStringLength(&who));
    int whoChars = Tcl_NumUtfChars(Tcl_DStringValue(&who), Tcl_DStringLength(&who));
    int sizeChars = Tcl_NumUtfChars(Tcl_DStringValue(&size), Tcl_DStringLength(&size));
    int pad = whoChars + 1 + sizeChars;
    if (pad > width) width = pad;
    Tcl_DStringAppend(&text, " ", 1);
    for (int i = pad; i < width; i++) Tcl_DStringAppend(&text, " ", 1);
    Tcl_DStringAppend(&text, Tcl_DStringValue(&size), Tcl_DStringLength(&size));
    Tcl_DStringAppend(&text, " ", 1);
    times.Append(&text, e->mtime);
    Tcl_DStringAppend(&text, " ", 1);
    Tcl_DStringAppend(&text, Tcl_DStringValue(&path), Tcl_DStringLength(&path));
    if (isDir) Tcl_DStringAppend(&text, "/", 1);
    if (link != nullptr || firstName != nullptr) {
      Tcl_Size length = 0;
      const char* target = Tcl_GetStringFromObj(link != nullptr ? link : firstName, &length);
      Tcl_DStringAppend(&text, link != nullptr ? " -> " : " link to ", -1);
      AppendShown(&text, target, length, raw);
    }
    Tcl_DStringAppend(&text, "\n", 1);
    if (Tcl_DStringLength(&text) >= kLongChunk) handOver();
  }, handOver);
  for (Tcl_DString* s : {&path, &key, &text, &who, &size}) Tcl_DStringFree(s);
  if (code != TCL_OK) return code;
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(lines));
  return TCL_OK;
}

namespace {

// A piece of a page that files use: its page, offset and size.
struct Piece {
  int page;
  int offset;
  int size;
};

int CompareOffsets(const void* a, const void* b) {
  const Piece* x = static_cast<const Piece*>(a);
  const Piece* y = static_cast<const Piece*>(b);
  return x->offset < y->offset ? -1 : x->offset > y->offset;
}

// The bytes of a page that its pieces cover, each byte once. Sorts them.
Tcl_WideInt Covered(Piece* pieces, size_t n) {
  std::qsort(pieces, n, sizeof(Piece), CompareOffsets);
  Tcl_WideInt covered = 0;
  Tcl_WideInt reach = 0;
  for (size_t i = 0; i < n; i++) {
    Tcl_WideInt from = pieces[i].offset > reach ? pieces[i].offset : reach;
    Tcl_WideInt to = static_cast<Tcl_WideInt>(pieces[i].offset) + pieces[i].size;
    if (to > from) {
      covered += to - from;
      reach = to;
    }
  }
  return covered;
}

}  // namespace

// figures: what info's savings are made of, in one walk. See fsindexLong.h.
int PakvolFsindexPiecesCmd(Tcl_Interp* interp, Pakvol_Fsindex* index) {
  Tcl_WideInt files = 0, dirs = 0, fileBytes = 0;
  Tcl_HashTable distinct;  // {page offset size} -> 1
  Tcl_HashTable order;     // page -> its number in the order of first use
  Tcl_InitHashTable(&distinct, sizeof(Piece) / sizeof(int));
  Tcl_InitHashTable(&order, TCL_ONE_WORD_KEYS);
  PakvolFsindexStack<Piece> all;  // the distinct pieces in the order of the walk
  PakvolFsindexStack<int> pageOf;  // the number of each piece's page
  size_t count = 0;
  int pagesUsed = 0;
  WalkEntries(index, [&](int, Pakvol_FsindexEntry* e) {
    if (e->chunkCount == PAKVOL_FSINDEX_DIRECTORY) {
      dirs++;
      return;
    }
    files++;
    fileBytes += e->file.fileSize;
    for (int c = 0; c < e->chunkCount; c++) {
      Piece piece = {e->file.chunks[3 * c], e->file.chunks[3 * c + 1], e->file.chunks[3 * c + 2]};
      if (piece.size <= 0) continue;
      int isNew = 0;
      Tcl_CreateHashEntry(&distinct, reinterpret_cast<const char*>(&piece), &isNew);
      if (!isNew) continue;
      Tcl_HashEntry* h = Tcl_CreateHashEntry(
          &order, reinterpret_cast<const char*>(static_cast<intptr_t>(piece.page)), &isNew);
      if (isNew) Tcl_SetHashValue(h, reinterpret_cast<ClientData>(static_cast<intptr_t>(pagesUsed++)));
      *all.Push() = piece;
      *pageOf.Push() = static_cast<int>(reinterpret_cast<intptr_t>(Tcl_GetHashValue(h)));
      count++;
    }
  });
  Tcl_DeleteHashTable(&distinct);
  Tcl_DeleteHashTable(&order);
  // The pieces grouped by page in the order of first use, each page's in the
  // order of the walk.
  size_t* starts = static_cast<size_t*>(PakvolAlloc(sizeof(size_t) * (pagesUsed + 1)));
  std::memset(starts, 0, sizeof(size_t) * (pagesUsed + 1));
  for (size_t i = 0; i < count; i++) starts[pageOf.At(i) + 1]++;
  for (int p = 0; p < pagesUsed; p++) starts[p + 1] += starts[p];
  Piece* grouped = static_cast<Piece*>(PakvolAlloc(sizeof(Piece) * (count ? count : 1)));
  size_t* next = static_cast<size_t*>(PakvolAlloc(sizeof(size_t) * (pagesUsed + 1)));
  std::memcpy(next, starts, sizeof(size_t) * (pagesUsed + 1));
  for (size_t i = 0; i < count; i++) grouped[next[pageOf.At(i)]++] = all.At(i);
  PakvolFree(next);
  Tcl_WideInt unique = 0;
  ObjRef shared(Tcl_NewListObj(0, nullptr));
  for (int p = 0; p < pagesUsed; p++) {
    Piece* first = grouped + starts[p];
    size_t n = starts[p + 1] - starts[p];
    if (n >= 2) {
      Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
      for (size_t i = 0; i < n; i++) {
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewIntObj(first[i].offset));
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewIntObj(first[i].size));
      }
      Tcl_ListObjAppendElement(nullptr, shared.get(), Tcl_NewIntObj(first->page));
      Tcl_ListObjAppendElement(nullptr, shared.get(), list);
    }
    unique += Covered(first, n);
  }
  PakvolFree(grouped);
  PakvolFree(starts);
  Tcl_Obj* words[] = {Tcl_NewStringObj("files", -1),     Tcl_NewWideIntObj(files),
                      Tcl_NewStringObj("dirs", -1),      Tcl_NewWideIntObj(dirs),
                      Tcl_NewStringObj("filebytes", -1), Tcl_NewWideIntObj(fileBytes),
                      Tcl_NewStringObj("unique", -1),    Tcl_NewWideIntObj(unique),
                      Tcl_NewStringObj("shared", -1),    shared.get()};
  Tcl_SetObjResult(interp, Tcl_NewListObj(10, words));
  return TCL_OK;
}

// chunkcheck: the files whose chunks do not fit the pages. See fsindexLong.h.
int PakvolFsindexChunkCheckCmd(Tcl_Interp* interp, Pakvol_Fsindex* index, Tcl_Obj* lengthsWord,
                               Tcl_Obj* asideWord) {
  Tcl_Size count = 0;
  Tcl_Obj** words = nullptr;
  int asideBit = 0;
  if (Tcl_ListObjGetElements(interp, lengthsWord, &count, &words) != TCL_OK ||
      Tcl_GetIntFromObj(interp, asideWord, &asideBit) != TCL_OK) {
    return TCL_ERROR;
  }
  // Each page's decoded length; -1 for one that cannot be decoded (""), or
  // any other word that is not a length.
  Tcl_WideInt* lengths =
      static_cast<Tcl_WideInt*>(PakvolAlloc(sizeof(Tcl_WideInt) * (count ? count : 1)));
  for (Tcl_Size i = 0; i < count; i++) {
    if (Tcl_GetWideIntFromObj(nullptr, words[i], &lengths[i]) != TCL_OK) lengths[i] = -1;
  }
  Tcl_WideInt files = 0;
  ObjRef bad(Tcl_NewListObj(0, nullptr));
  PakvolFsindexStack<Pakvol_FsindexEntry*> names;  // the entries from the root
  int depthNow = 0;
  WalkEntries(index, [&](int depth, Pakvol_FsindexEntry* e) {
    for (; depthNow >= depth; depthNow--) names.Pop();
    *names.Push() = e;
    depthNow = depth;
    if (e->chunkCount == PAKVOL_FSINDEX_DIRECTORY) return;
    files++;
    bool fits = true;
    for (int c = 0; c < e->chunkCount && fits; c++) {
      Tcl_WideInt page = e->file.chunks[3 * c];
      Tcl_WideInt offset = e->file.chunks[3 * c + 1];
      Tcl_WideInt size = e->file.chunks[3 * c + 2];
      fits = (page & asideBit) == 0 && page >= 0 && page < count && lengths[page] >= 0 &&
             offset >= 0 && size >= 0 && offset + size <= lengths[page];
    }
    if (fits) return;
    Tcl_Obj* parts = Tcl_NewListObj(0, nullptr);
    for (int d = 0; d < depth; d++) {
      const Pakvol_FsindexEntry* n = names.At(d);
      Tcl_ListObjAppendElement(nullptr, parts, Tcl_NewStringObj(n->name, n->nameLength));
    }
    Tcl_ListObjAppendElement(nullptr, bad.get(), parts);
    Tcl_ListObjAppendElement(nullptr, bad.get(), PakvolChunkListObj(e));
  });
  PakvolFree(lengths);
  Tcl_Obj* result[] = {Tcl_NewStringObj("files", -1), Tcl_NewWideIntObj(files),
                       Tcl_NewStringObj("misfits", -1), bad.get()};
  Tcl_SetObjResult(interp, Tcl_NewListObj(4, result));
  return TCL_OK;
}
