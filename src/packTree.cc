// ::pakvol::packtree (packTree.h): the walk of a source tree into the
// tool's plan, and the store of the plan into a mount.

#include "packTree.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common.h"
#include "folderCmd.h"
#include "mountCmd.h"

namespace {

// Progress is told at most this often, in milliseconds.
constexpr Tcl_WideInt kProgressEvery = 100;

// What tells a file that changed: its size and times, as the walk's seen
// dict has them.
struct Seen {
  Tcl_WideInt size = 0, mtime = 0, mtimens = 0, ctime = 0, ctimens = 0;
  bool operator==(const Seen& o) const {
    return size == o.size && mtime == o.mtime && mtimens == o.mtimens && ctime == o.ctime &&
           ctimens == o.ctimens;
  }
};

Seen SeenOf(const struct stat& st) {
  Seen s;
  s.size = static_cast<Tcl_WideInt>(st.st_size);
  s.mtime = static_cast<Tcl_WideInt>(st.st_mtime);
  s.mtimens = static_cast<Tcl_WideInt>(st.st_mtim.tv_nsec);
  s.ctime = static_cast<Tcl_WideInt>(st.st_ctime);
  s.ctimens = static_cast<Tcl_WideInt>(st.st_ctim.tv_nsec);
  return s;
}

// Reads a source file for PakvolMountPutFrom, from its start.
struct FileSource {
  int fd = -1;
  off_t at = 0;
};

int ReadFile(void* data, unsigned char* buffer, int length, int* err) {
  FileSource* source = static_cast<FileSource*>(data);
  int got = 0;
  while (got < length) {
    ssize_t n = pread(source->fd, buffer + got, static_cast<size_t>(length - got), source->at);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<int>(n);
    source->at += n;
  }
  return got;
}

// The keys of the dicts the plan and the record hold, made once a call.
struct Keys {
  ObjRef seen{Tcl_NewStringObj("seen", -1)}, size{Tcl_NewStringObj("size", -1)},
      mtime{Tcl_NewStringObj("mtime", -1)}, mtimens{Tcl_NewStringObj("mtimens", -1)},
      ctime{Tcl_NewStringObj("ctime", -1)}, ctimens{Tcl_NewStringObj("ctimens", -1)},
      mode{Tcl_NewStringObj("mode", -1)}, uid{Tcl_NewStringObj("uid", -1)},
      gid{Tcl_NewStringObj("gid", -1)}, user{Tcl_NewStringObj("user", -1)},
      group{Tcl_NewStringObj("group", -1)}, blocks{Tcl_NewStringObj("blocks", -1)},
      stored{Tcl_NewStringObj("stored", -1)}, owners{Tcl_NewStringObj("owners", -1)},
      nodes{Tcl_NewStringObj("nodes", -1)}, dirTimes{Tcl_NewStringObj("dirTimes", -1)},
      dirModes{Tcl_NewStringObj("dirModes", -1)}, one{Tcl_NewIntObj(1)},
      sparse{Tcl_NewStringObj("sparse 1", -1)};
};

// A variable whose value a call changes in place: taken from it (the
// variable is left empty meanwhile, so that nothing shares the value) and
// put back before a script runs and at the end.
struct Held {
  Tcl_Obj* var = nullptr;    // its name, or NULL
  Tcl_Obj* value = nullptr;  // while taken, with a reference of its own
};

int Take(Tcl_Interp* interp, Held* held) {
  if (held->var == nullptr || held->value != nullptr) return TCL_OK;
  Tcl_Obj* value = Tcl_ObjGetVar2(interp, held->var, nullptr, 0);
  value = value ? value : Tcl_NewObj();
  Tcl_IncrRefCount(value);
  if (Tcl_ObjSetVar2(interp, held->var, nullptr, Tcl_NewObj(), TCL_LEAVE_ERR_MSG) == nullptr) {
    Tcl_DecrRefCount(value);
    return TCL_ERROR;
  }
  if (Tcl_IsShared(value)) {
    Tcl_Obj* copy = Tcl_DuplicateObj(value);
    Tcl_IncrRefCount(copy);
    Tcl_DecrRefCount(value);
    value = copy;
  }
  held->value = value;
  return TCL_OK;
}

int Put(Tcl_Interp* interp, Held* held) {
  Tcl_Obj* value = held->value;
  if (value == nullptr) return TCL_OK;
  held->value = nullptr;
  bool set = Tcl_ObjSetVar2(interp, held->var, nullptr, value, TCL_LEAVE_ERR_MSG) != nullptr;
  Tcl_DecrRefCount(value);
  return set ? TCL_OK : TCL_ERROR;
}

// The options of a call.
struct Run {
  Tcl_Interp* interp = nullptr;
  Keys keys;
  Tcl_Obj* mount = nullptr;
  bool clamped = false;
  Tcl_WideInt clamp = 0;
  Held state, firsts, record;  // the variables given
  Tcl_Obj* other = nullptr;   // command prefixes, or NULL
  Tcl_Obj* failed = nullptr;
  Tcl_Obj* progress = nullptr;
  // Files and bytes stored since progress was last told, and when.
  Tcl_WideInt files = 0, bytes = 0, told = 0;
  ObjRef last;  // the parts of the last file stored
};

// A value of a dict, or NULL.
Tcl_Obj* Get(Tcl_Obj* dict, const ObjRef& key) {
  Tcl_Obj* value = nullptr;
  if (Tcl_DictObjGet(nullptr, dict, key.get(), &value) != TCL_OK) return nullptr;
  return value;
}

bool GetWide(Tcl_Obj* dict, const ObjRef& key, Tcl_WideInt* value) {
  Tcl_Obj* v = Get(dict, key);
  return v != nullptr && Tcl_GetWideIntFromObj(nullptr, v, value) == TCL_OK;
}

// dict set VAR key1 ?key2? value, on a held value.
int DictSet(Tcl_Interp* interp, Held* held, Tcl_Obj* key1, Tcl_Obj* key2, Tcl_Obj* value) {
  ObjRef hold(value);
  Tcl_Obj* keys[2] = {key1, key2};
  return Tcl_DictObjPutKeyList(interp, held->value, key2 ? 2 : 1, keys, value);
}

// dict lappend VAR key a b, on a held value.
int DictLappend(Tcl_Interp* interp, Held* held, Tcl_Obj* key, Tcl_Obj* a, Tcl_Obj* b) {
  Tcl_Obj* list = nullptr;
  if (Tcl_DictObjGet(interp, held->value, key, &list) != TCL_OK) return TCL_ERROR;
  // A list only the dict holds is changed in place, and put back, which
  // drops the dict's string.
  Tcl_Obj* items = list == nullptr       ? Tcl_NewObj()
                   : Tcl_IsShared(list) ? Tcl_DuplicateObj(list)
                                        : list;
  int code = Tcl_ListObjAppendElement(interp, items, a);
  if (code == TCL_OK) code = Tcl_ListObjAppendElement(interp, items, b);
  if (code == TCL_OK) return Tcl_DictObjPut(interp, held->value, key, items);
  if (items != list) {
    Tcl_IncrRefCount(items);
    Tcl_DecrRefCount(items);
  }
  return code;
}

// Runs {*}prefix words...; its result is left in the interpreter.
int Call(Tcl_Interp* interp, Tcl_Obj* prefix, Tcl_Obj* const words[], int count) {
  ObjRef cmd(Tcl_DuplicateObj(prefix));
  for (int i = 0; i < count; i++) {
    if (Tcl_ListObjAppendElement(interp, cmd.get(), words[i]) != TCL_OK) return TCL_ERROR;
  }
  return Tcl_EvalObjEx(interp, cmd.get(), 0);
}

// Runs a callback of the run, with the held variables put back meanwhile.
int RunCall(Run* run, Tcl_Obj* prefix, Tcl_Obj* const words[], int count) {
  Tcl_Interp* interp = run->interp;
  if (Put(interp, &run->state) != TCL_OK || Put(interp, &run->firsts) != TCL_OK ||
      Put(interp, &run->record) != TCL_OK) {
    return TCL_ERROR;
  }
  int code = Call(interp, prefix, words, count);
  if (code == TCL_OK && (Take(interp, &run->state) != TCL_OK ||
                         Take(interp, &run->firsts) != TCL_OK ||
                         Take(interp, &run->record) != TCL_OK)) {
    return TCL_ERROR;
  }
  return code;
}

// The item goes to -other, as it is; without one it is an error.
int Other(Run* run, Tcl_Obj* item) {
  if (run->other == nullptr) {
    Tcl_SetObjResult(run->interp, Tcl_ObjPrintf("cannot store \"%s\" here", Tcl_GetString(item)));
    return TCL_ERROR;
  }
  return RunCall(run, run->other, &item, 1);
}

int Failed(Run* run, const char* what, Tcl_Obj* real, Tcl_Obj* inside, Tcl_Obj* msg,
           Tcl_Obj* code) {
  ObjRef hold(msg), holdCode(code);
  if (run->failed == nullptr) {
    Tcl_SetObjResult(run->interp, msg);
    Tcl_SetObjErrorCode(run->interp, code);
    return TCL_ERROR;
  }
  ObjRef w(Tcl_NewStringObj(what, -1));
  Tcl_Obj* words[5] = {w.get(), real, inside, msg, code};
  return RunCall(run, run->failed, words, 5);
}

// Tells the files and bytes stored since last time, and the parts of the
// last, when the time has come or at the end (force).
int Progress(Run* run, Tcl_Obj* parts, bool force) {
  if (run->progress == nullptr || run->files == 0) return TCL_OK;
  Tcl_Time now;
  Tcl_GetTime(&now);
  Tcl_WideInt ms = static_cast<Tcl_WideInt>(now.sec) * 1000 + now.usec / 1000;
  if (!force && ms - run->told < kProgressEvery) return TCL_OK;
  run->told = ms;
  ObjRef files(Tcl_NewWideIntObj(run->files)), bytes(Tcl_NewWideIntObj(run->bytes));
  Tcl_Obj* words[3] = {files.get(), bytes.get(), parts};
  run->files = run->bytes = 0;
  return RunCall(run, run->progress, words, 3);
}

// A path of the plan as the index has it: its parts joined with /.
Tcl_Obj* Joined(Tcl_Obj* parts) {
  Tcl_Size n = 0;
  Tcl_Obj** elems = nullptr;
  Tcl_ListObjGetElements(nullptr, parts, &n, &elems);
  Tcl_Obj* joined = Tcl_NewObj();
  for (Tcl_Size i = 0; i < n; i++) {
    if (i) Tcl_AppendToObj(joined, "/", 1);
    Tcl_AppendObjToObj(joined, elems[i]);
  }
  return joined;
}

// The path of an entry in the mount, and the path as the index has it.
void Paths(Run* run, Tcl_Obj* parts, ObjRef* inside, ObjRef* path) {
  *path = ObjRef(Joined(parts));
  Tcl_Obj* in = Tcl_DuplicateObj(run->mount);
  Tcl_Size n = 0;
  if (Tcl_ListObjLength(nullptr, parts, &n) == TCL_OK && n > 0) {
    Tcl_AppendToObj(in, "/", 1);
    Tcl_AppendObjToObj(in, path->get());
  }
  *inside = ObjRef(in);
}

// Notes what was stored at path: that it was, its owner and, when given,
// its node.
int Remember(Run* run, Tcl_Obj* path, Tcl_Obj* node, Tcl_Obj* what) {
  if (run->record.var == nullptr) return TCL_OK;
  const Keys& k = run->keys;
  Tcl_Obj* owner[4] = {Get(node, k.uid), Get(node, k.gid), Get(node, k.user), Get(node, k.group)};
  for (Tcl_Obj* o : owner) {
    if (o == nullptr) {
      Tcl_SetObjResult(run->interp, Tcl_NewStringObj("a node without an owner", -1));
      return TCL_ERROR;
    }
  }
  Tcl_Interp* interp = run->interp;
  if (DictSet(interp, &run->record, k.stored.get(), path, k.one.get()) != TCL_OK ||
      DictSet(interp, &run->record, k.owners.get(), path, Tcl_NewListObj(4, owner)) != TCL_OK ||
      (what && DictSet(interp, &run->record, k.nodes.get(), path, what) != TCL_OK)) {
    return TCL_ERROR;
  }
  return TCL_OK;
}

// {d real parts node}
int StoreDirectory(Run* run, Tcl_Obj* item, Tcl_Obj* const elems[]) {
  Tcl_Obj* parts = elems[2];
  Tcl_Obj* node = elems[3];
  Tcl_Obj* mtime = Get(node, run->keys.mtime);
  Tcl_Obj* mode = Get(node, run->keys.mode);
  Tcl_Size n = 0;
  if (mtime == nullptr || mode == nullptr ||
      Tcl_ListObjLength(nullptr, parts, &n) != TCL_OK) {
    return Other(run, item);
  }
  ObjRef inside, path;
  Paths(run, parts, &inside, &path);
  const char* kind = PakvolMountKind(inside.get());
  if ((n && std::strcmp(kind, "link") == 0) || std::strcmp(kind, "file") == 0 ||
      (std::strcmp(kind, "directory") != 0 && !PakvolMountPutDirectory(inside.get()))) {
    return Other(run, item);
  }
  if (run->state.var &&
      (DictLappend(run->interp, &run->state, run->keys.dirTimes.get(), inside.get(), mtime) !=
           TCL_OK ||
       DictLappend(run->interp, &run->state, run->keys.dirModes.get(), inside.get(), mode) !=
           TCL_OK)) {
    return TCL_ERROR;
  }
  return n ? Remember(run, path.get(), node, nullptr) : TCL_OK;
}

// {f real parts size mtime mode node}: stored from a read of the source,
// which must not have changed meanwhile (its size and times after the read
// those the walk saw); a file that changed is read once more, and one that
// changes again is left out.
int StoreFile(Run* run, Tcl_Obj* item, Tcl_Obj* const elems[]) {
  const Keys& k = run->keys;
  Tcl_Obj* real = elems[1];
  Tcl_Obj* parts = elems[2];
  Tcl_Obj* node = elems[6];
  Tcl_WideInt mtime = 0, size = 0, blocks = 0;
  int mode = 0;
  Tcl_Obj* seenDict = Get(node, k.seen);
  Seen before;
  Tcl_Size n = 0;
  if (Tcl_GetWideIntFromObj(nullptr, elems[4], &mtime) != TCL_OK ||
      Tcl_GetIntFromObj(nullptr, elems[5], &mode) != TCL_OK || seenDict == nullptr ||
      !GetWide(seenDict, k.size, &before.size) || !GetWide(seenDict, k.mtime, &before.mtime) ||
      !GetWide(seenDict, k.mtimens, &before.mtimens) ||
      !GetWide(seenDict, k.ctime, &before.ctime) ||
      !GetWide(seenDict, k.ctimens, &before.ctimens) || !GetWide(node, k.size, &size) ||
      !GetWide(node, k.blocks, &blocks) || Tcl_ListObjLength(nullptr, parts, &n) != TCL_OK ||
      n == 0) {
    return Other(run, item);
  }
  ObjRef inside, path;
  Paths(run, parts, &inside, &path);
  // A directory or a link stored under the name: putfile stores nothing
  // there (0, below), and the item goes to -other.
  std::string native = Pakvol_FolderNative(real);
  Tcl_Interp* interp = run->interp;
  for (int round = 0; round < 2; round++) {
    // Not to wait on a FIFO put in the file's place since the walk.
    FileSource source;
    source.fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (source.fd < 0) {
      // Nothing read: the tool's own open tells why.
      if (round == 0) return Other(run, item);
      return Failed(run, "open", real, inside.get(), Tcl_NewObj(), Tcl_NewObj());
    }
    struct stat st;
    if (fstat(source.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(source.fd);
      return Failed(run, "store", real, inside.get(),
                    Tcl_NewStringObj("file changed as we read it: not stored", -1),
                    Tcl_NewStringObj("NONE", -1));
    }
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(source.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    int stored = PakvolMountPutFrom(interp, inside.get(), ReadFile, &source, mtime, mode);
    close(source.fd);
    if (stored == 0) {
      if (round == 0) return Other(run, item);
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot store \"%s\" again",
                                             Tcl_GetString(inside.get())));
      return TCL_ERROR;
    }
    if (stored < 0) {
      ObjRef options(Tcl_GetReturnOptions(interp, TCL_ERROR));
      ObjRef key(Tcl_NewStringObj("-errorcode", -1));
      Tcl_Obj* code = nullptr;
      Tcl_DictObjGet(nullptr, options.get(), key.get(), &code);
      ObjRef msg(Tcl_GetObjResult(interp));
      Tcl_ResetResult(interp);
      return Failed(run, "store", real, inside.get(), msg.get(),
                    code ? code : Tcl_NewStringObj("NONE", -1));
    }
    if (fstatat(AT_FDCWD, native.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Failed(run, "stat", real, inside.get(), Tcl_NewObj(), Tcl_NewObj());
    }
    Seen after = SeenOf(st);
    if (after == before) {
      if (run->firsts.var &&
          DictSet(interp, &run->firsts, parts, nullptr, k.one.get()) != TCL_OK) {
        return TCL_ERROR;
      }
      if (Remember(run, path.get(), node, blocks * 512 < size ? k.sparse.get() : nullptr) !=
          TCL_OK) {
        return TCL_ERROR;
      }
      run->files++;
      run->bytes += size;
      if (run->progress) run->last = ObjRef(parts);
      return Progress(run, parts, false);
    }
    before = after;
    mtime = run->clamped && after.mtime > run->clamp ? run->clamp : after.mtime;
  }
  return Failed(run, "changed", real, inside.get(),
                Tcl_NewStringObj("file changed as we read it: not stored", -1),
                Tcl_NewStringObj("NONE", -1));
}

// Takes the -option value pairs of objv[first..objc) by table: set(which,
// value) for each, TCL_OK or the first error.
template <typename Set>
int Options(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], int first,
            const char* const* table, Set set) {
  for (int i = first; i < objc; i += 2) {
    int which = 0;
    if (Tcl_GetIndexFromObj(interp, objv[i], table, "option", 0, &which) != TCL_OK ||
        set(which, objv[i + 1]) != TCL_OK) {
      return TCL_ERROR;
    }
  }
  return TCL_OK;
}

// A command prefix, or NULL when empty.
Tcl_Obj* Prefix(Tcl_Obj* value) {
  Tcl_Size length = 0;
  Tcl_GetStringFromObj(value, &length);
  return length ? value : nullptr;
}

// -clamp SECONDS, or "" for none.
int Clamp(Tcl_Interp* interp, Tcl_Obj* value, bool* clamped, Tcl_WideInt* clamp) {
  *clamped = Prefix(value) != nullptr;
  return *clamped ? Tcl_GetWideIntFromObj(interp, value, clamp) : TCL_OK;
}

const char* const kStoreOptions[] = {"-clamp",  "-state",  "-firsts",   "-record",
                                     "-other",  "-failed", "-progress", nullptr};

int StoreItems(Run* run, Tcl_Obj* plan);

// packtree store mountpoint items ?-option value ...?
int StoreCmd(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 4 || objc % 2) {
    Tcl_WrongNumArgs(interp, 2, objv, "mountpoint items ?-option value ...?");
    return TCL_ERROR;
  }
  Run run;
  run.interp = interp;
  run.mount = objv[2];
  int code = Options(interp, objc, objv, 4, kStoreOptions, [&](int which, Tcl_Obj* value) {
    switch (which) {
      case 0: return Clamp(interp, value, &run.clamped, &run.clamp);
      case 1: run.state.var = value; break;
      case 2: run.firsts.var = value; break;
      case 3: run.record.var = value; break;
      case 4: run.other = Prefix(value); break;
      case 5: run.failed = Prefix(value); break;
      default: run.progress = Prefix(value); break;
    }
    return TCL_OK;
  });
  if (code != TCL_OK) return code;
  if (Take(interp, &run.state) != TCL_OK || Take(interp, &run.firsts) != TCL_OK ||
      Take(interp, &run.record) != TCL_OK) {
    code = TCL_ERROR;
  } else {
    code = StoreItems(&run, objv[3]);
  }
  // The variables get their values back, also after an error (a set that
  // succeeds leaves the result as it is).
  bool put = Put(interp, &run.state) == TCL_OK && Put(interp, &run.firsts) == TCL_OK &&
             Put(interp, &run.record) == TCL_OK;
  if (code != TCL_OK) return code;
  if (!put) return TCL_ERROR;
  Tcl_ResetResult(interp);
  return TCL_OK;
}

// Stores the items of the plan, in order.
int StoreItems(Run* run, Tcl_Obj* plan) {
  Tcl_Interp* interp = run->interp;
  int code = TCL_OK;
  // A copy of the items, which no callback can change.
  ObjRef items(Tcl_DuplicateObj(plan));
  Tcl_Size count = 0;
  Tcl_Obj** list = nullptr;
  if (Tcl_ListObjGetElements(interp, items.get(), &count, &list) != TCL_OK) return TCL_ERROR;
  for (Tcl_Size i = 0; i < count; i++) {
    Tcl_Obj* item = list[i];
    Tcl_Size n = 0;
    Tcl_Obj** elems = nullptr;
    if (Tcl_ListObjGetElements(nullptr, item, &n, &elems) != TCL_OK || n < 1) {
      code = Other(run, item);
    } else {
      const char* kind = Tcl_GetString(elems[0]);
      if (std::strcmp(kind, "f") == 0 && n == 7) {
        code = StoreFile(run, item, elems);
      } else if (std::strcmp(kind, "d") == 0 && n == 4) {
        code = StoreDirectory(run, item, elems);
      } else {
        code = Other(run, item);
      }
    }
    if (code != TCL_OK) return code;
  }
  return Progress(run, run->last.get(), true);
}


// The walk of the plan: what the tool's PlanTree did per entry, without Tcl.
// Words that many nodes of a walk hold alike: the stat's keys, the names of
// types, owners and groups, and small numbers (modes, ids, link counts,
// blocks), one object each, so that a plan of a million entries keeps one
// copy of each rather than a million.
class SharedWords {
 public:
  SharedWords() { Tcl_InitHashTable(&table_, TCL_STRING_KEYS); }
  SharedWords(const SharedWords&) = delete;
  SharedWords& operator=(const SharedWords&) = delete;
  ~SharedWords() {
    Tcl_HashSearch search;
    for (Tcl_HashEntry* h = Tcl_FirstHashEntry(&table_, &search); h != nullptr;
         h = Tcl_NextHashEntry(&search)) {
      Tcl_DecrRefCount(static_cast<Tcl_Obj*>(Tcl_GetHashValue(h)));
    }
    Tcl_DeleteHashTable(&table_);
  }
  // The shared object of the text of word (borrowed), word itself the
  // first time.
  Tcl_Obj* Text(Tcl_Obj* word) {
    Tcl_DString key;
    Tcl_DStringInit(&key);
    Tcl_DStringAppend(&key, "$", 1);
    Tcl_DStringAppend(&key, Tcl_GetString(word), -1);
    Tcl_Obj* shared = Share(Tcl_DStringValue(&key), word);
    Tcl_DStringFree(&key);
    return shared;
  }
  // The shared object of a small number (0 to 65535), else word itself.
  Tcl_Obj* Number(Tcl_Obj* word) {
    Tcl_WideInt n = 0;
    if (word->typePtr == nullptr || Tcl_GetWideIntFromObj(nullptr, word, &n) != TCL_OK || n < 0 ||
        n > 65535) {
      return word;
    }
    char key[24];
    std::snprintf(key, sizeof key, "#%d", static_cast<int>(n));
    return Share(key, word);
  }

 private:
  Tcl_Obj* Share(const char* key, Tcl_Obj* word) {
    int isNew = 0;
    Tcl_HashEntry* h = Tcl_CreateHashEntry(&table_, key, &isNew);
    if (isNew) {
      Tcl_IncrRefCount(word);
      Tcl_SetHashValue(h, word);
    }
    return static_cast<Tcl_Obj*>(Tcl_GetHashValue(h));
  }

  Tcl_HashTable table_;  // "$text" or "#number" -> its object, one reference each
};

struct Walk {
  Tcl_Interp* interp = nullptr;
  Keys keys;
  SharedWords words;
  Tcl_Obj* command = nullptr;
  Tcl_Obj* skip = nullptr;      // normalized paths not to store
  Tcl_Obj* excludes = nullptr;  // patterns
  bool clamped = false;
  Tcl_WideInt clamp = 0;
  Tcl_Obj* warn = nullptr;      // command prefixes
  Tcl_Obj* notice = nullptr;
  ObjRef items{Tcl_NewObj()};   // the new items
  ObjRef seen;                  // dev,ino -> parts of a file of several names
  Tcl_WideInt files = 0, bytes = 0;
};

// Text with backslashes and control characters escaped as the tool shows
// names (its Escaped); with bytesOnly, only the bytes of names that are not
// UTF-8 (its DiskName).
Tcl_Obj* Escaped(Tcl_Obj* text, bool bytesOnly) {
  Tcl_Size length = 0;
  const char* at = Tcl_GetStringFromObj(text, &length);
  const char* end = at + length;
  Tcl_Obj* out = nullptr;
  const char* run = at;
  while (at < end) {
    Tcl_UniChar ch = 0;
    const char* next = at + Tcl_UtfToUniChar(at, &ch);
    int c = static_cast<int>(ch);
    char buffer[8] = "";
    if (c >= 0xF780 && c <= 0xF7FF) {
      std::snprintf(buffer, sizeof(buffer), "\\%03o", c - 0xF700);
    } else if (!bytesOnly && c == '\\') {
      std::snprintf(buffer, sizeof(buffer), "\\\\");
    } else if (!bytesOnly && (c < 0x20 || (c >= 0x7f && c < 0xa0))) {
      std::snprintf(buffer, sizeof(buffer), "\\x%02X", c);
    }
    if (buffer[0]) {
      if (out == nullptr) out = Tcl_NewObj();
      Tcl_AppendToObj(out, run, static_cast<Tcl_Size>(at - run));
      Tcl_AppendToObj(out, buffer, -1);
      run = next;
    }
    at = next;
  }
  if (out == nullptr) return text;
  Tcl_AppendToObj(out, run, static_cast<Tcl_Size>(end - run));
  return out;
}


// The message of a problem with its words, as the tool words them.
int Tell(Walk* walk, Tcl_Obj* prefix, Tcl_Obj* message) {
  ObjRef hold(message);
  if (prefix == nullptr) return TCL_OK;
  Tcl_Obj* words[1] = {message};
  return Call(walk->interp, prefix, words, 1);
}

int Warn(Walk* walk, const char* before, Tcl_Obj* path, const char* after, Tcl_Obj* why) {
  ObjRef shown(Escaped(path, true));
  Tcl_Obj* message = Tcl_ObjPrintf("%s: %s\"%s\"%s", Tcl_GetString(walk->command), before,
                                   Tcl_GetString(shown.get()), after);
  if (why != nullptr) Tcl_AppendObjToObj(message, why);
  return Tell(walk, walk->warn, message);
}

// Whether a stored name is left out by an -exclude pattern: one that
// matches the whole name as shown (where * also matches /) or its last part.
bool Excluded(Walk* walk, Tcl_Obj* parts, Tcl_Obj* last) {
  Tcl_Size n = 0;
  Tcl_Obj** patterns = nullptr;
  if (Tcl_ListObjGetElements(nullptr, walk->excludes, &n, &patterns) != TCL_OK || n == 0) {
    return false;
  }
  ObjRef joined(Joined(parts));
  ObjRef shown(Escaped(joined.get(), false));
  for (Tcl_Size i = 0; i < n; i++) {
    const char* pattern = Tcl_GetString(patterns[i]);
    if (Tcl_StringCaseMatch(Tcl_GetString(shown.get()), pattern, 0) ||
        Tcl_StringCaseMatch(Tcl_GetString(last), pattern, 0)) {
      return true;
    }
  }
  return false;
}

// Whether real is the archive being written (or its scratch file): its last
// name first, normalized only when that is one of theirs.
bool Skipped(Walk* walk, Tcl_Obj* real) {
  Tcl_Size n = 0;
  Tcl_Obj** skip = nullptr;
  if (Tcl_ListObjGetElements(nullptr, walk->skip, &n, &skip) != TCL_OK || n == 0) return false;
  const char* r = Tcl_GetString(real);
  const char* slash = std::strrchr(r, '/');
  const char* tail = slash ? slash + 1 : r;
  bool named = false;
  for (Tcl_Size i = 0; i < n && !named; i++) {
    const char* s = Tcl_GetString(skip[i]);
    const char* sSlash = std::strrchr(s, '/');
    named = std::strcmp(sSlash ? sSlash + 1 : s, tail) == 0;
  }
  if (!named) return false;
  Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(nullptr, real);
  if (normalized == nullptr) return false;
  for (Tcl_Size i = 0; i < n; i++) {
    if (std::strcmp(Tcl_GetString(normalized), Tcl_GetString(skip[i])) == 0) return true;
  }
  return false;
}

// An item of the plan from its words.
int Add(Walk* walk, std::initializer_list<Tcl_Obj*> words) {
  Tcl_Obj* item = Tcl_NewListObj(0, nullptr);
  for (Tcl_Obj* w : words) Tcl_ListObjAppendElement(nullptr, item, w);
  return Tcl_ListObjAppendElement(walk->interp, walk->items.get(), item);
}

// The plan's node of a source's stat dict: the stat, what tells a change
// (seen, its keys in the stat's order) and its time as stored: a new dict
// of the stat's keys and values in their order, the words many nodes hold
// alike shared (SharedWords).
Tcl_Obj* PlanNode(Walk* walk, Tcl_Obj* st) {
  Tcl_Obj* node = Tcl_NewDictObj();
  Tcl_Obj* seen = Tcl_NewDictObj();
  Tcl_DictSearch search;
  Tcl_Obj *key = nullptr, *value = nullptr;
  int done = 0;
  static const char* const kSeen[] = {"size", "mtime", "mtimens", "ctime", "ctimens"};
  static const char* const kNames[] = {"type", "user", "group"};
  for (Tcl_DictObjFirst(nullptr, st, &search, &key, &value, &done); !done;
       Tcl_DictObjNext(&search, &key, &value, &done)) {
    Tcl_Obj* sharedKey = walk->words.Text(key);
    const char* name = Tcl_GetString(key);
    bool isName = false;
    for (const char* k : kNames) isName = isName || std::strcmp(name, k) == 0;
    Tcl_Obj* kept = isName ? walk->words.Text(value) : walk->words.Number(value);
    Tcl_DictObjPut(nullptr, node, sharedKey, kept);
    for (const char* k : kSeen) {
      if (std::strcmp(name, k) == 0) Tcl_DictObjPut(nullptr, seen, sharedKey, kept);
    }
  }
  Tcl_DictObjDone(&search);
  Tcl_DictObjPut(nullptr, node, walk->keys.seen.get(), seen);
  Tcl_WideInt mtime = 0;
  if (walk->clamped && GetWide(st, walk->keys.mtime, &mtime) && mtime > walk->clamp) {
    Tcl_DictObjPut(nullptr, node, walk->keys.mtime.get(), Tcl_NewWideIntObj(walk->clamp));
  }
  return node;
}

// The last part of a path of the plan.
Tcl_Obj* Last(Tcl_Obj* parts) {
  Tcl_Size n = 0;
  Tcl_Obj** elems = nullptr;
  Tcl_ListObjGetElements(nullptr, parts, &n, &elems);
  return n ? elems[n - 1] : nullptr;
}

int PlanEntry(Walk* walk, Tcl_Obj* real, Tcl_Obj* parts, Tcl_Obj* st, int folder, Tcl_Obj* name);

// What a directory holds, entered as dir (which this closes).
int PlanContents(Walk* walk, Tcl_Obj* real, Tcl_Obj* parts, int dir) {
  Tcl_Interp* interp = walk->interp;
  if (Pakvol_FolderNames(interp, dir) != TCL_OK) {
    close(dir);
    return TCL_ERROR;
  }
  ObjRef names(Tcl_DuplicateObj(Tcl_GetObjResult(interp)));
  Tcl_ResetResult(interp);
  Tcl_Size n = 0;
  Tcl_Obj** elems = nullptr;
  Tcl_ListObjGetElements(nullptr, names.get(), &n, &elems);
  std::vector<Tcl_Obj*> sorted(elems, elems + n);
  std::sort(sorted.begin(), sorted.end(), [](Tcl_Obj* a, Tcl_Obj* b) {
    return std::strcmp(Tcl_GetString(a), Tcl_GetString(b)) < 0;
  });
  int code = TCL_OK;
  const char* previous = nullptr;
  for (Tcl_Obj* name : sorted) {
    const char* text = Tcl_GetString(name);
    if ((previous && std::strcmp(previous, text) == 0) || std::strcmp(text, ".") == 0 ||
        std::strcmp(text, "..") == 0) {
      continue;
    }
    previous = text;
    // The tool's Join: file join real [Native name].
    ObjRef native(text[0] == '~' ? Tcl_ObjPrintf("./%s", text) : name);
    Tcl_Obj* join[1] = {native.get()};
    ObjRef joined(Tcl_FSJoinToPath(real, 1, join));
    ObjRef path(Tcl_NewStringObj(Tcl_GetString(joined.get()), -1));
    if (Pakvol_FolderLstat(interp, dir, name) != TCL_OK) {
      ObjRef why(Tcl_GetObjResult(interp));
      Tcl_ResetResult(interp);
      code = Warn(walk, "skipping ", path.get(), ": ", why.get());
    } else {
      ObjRef child(Tcl_GetObjResult(interp));
      Tcl_ResetResult(interp);
      ObjRef childParts(Tcl_DuplicateObj(parts));
      Tcl_ListObjAppendElement(nullptr, childParts.get(), name);
      code = PlanEntry(walk, path.get(), childParts.get(), child.get(), dir, name);
    }
    if (code != TCL_OK) break;
  }
  close(dir);
  return code;
}

// Adds what a source holds to the plan (the tool's PlanTree): st its stat,
// folder (or -1) the descriptor of the folder that holds it as name.
int PlanEntry(Walk* walk, Tcl_Obj* real, Tcl_Obj* parts, Tcl_Obj* st, int folder, Tcl_Obj* name) {
  Tcl_Interp* interp = walk->interp;
  const Keys& k = walk->keys;
  if (Skipped(walk, real)) return TCL_OK;
  Tcl_Size depth = 0;
  Tcl_ListObjLength(nullptr, parts, &depth);
  if (depth && Excluded(walk, parts, Last(parts))) return TCL_OK;
  ObjRef typeKey(Tcl_NewStringObj("type", -1));
  Tcl_Obj* typeObj = Get(st, typeKey);
  const char* type = typeObj ? Tcl_GetString(typeObj) : "unknown";
  ObjRef node(PlanNode(walk, st));
  bool isFile = std::strcmp(type, "file") == 0;
  bool isNode = std::strcmp(type, "fifo") == 0 || std::strcmp(type, "characterSpecial") == 0 ||
                std::strcmp(type, "blockSpecial") == 0;
  if (std::strcmp(type, "link") == 0 && depth && folder >= 0) {
    // Stored as a link, its target as it is written.
    if (Pakvol_FolderReadlink(interp, folder, name) != TCL_OK) return TCL_ERROR;
    ObjRef target(Tcl_GetObjResult(interp));
    Tcl_ResetResult(interp);
    return Add(walk, {Tcl_NewStringObj("l", 1), real, parts, target.get(), node.get()});
  }
  if ((isFile || isNode) && depth == 0) {
    ObjRef shown(Escaped(real, true));
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s: \"%s\": a file needs a name in the archive",
                                           Tcl_GetString(walk->command),
                                           Tcl_GetString(shown.get())));
    Tcl_SetErrorCode(interp, "PAKVOL", "FAIL", nullptr);
    return TCL_ERROR;
  }
  if (std::strcmp(type, "directory") == 0) {
    if (Add(walk, {Tcl_NewStringObj("d", 1), real, parts, node.get()}) != TCL_OK) {
      return TCL_ERROR;
    }
    int dir = folder >= 0 ? Pakvol_FolderEnter(interp, folder, name)
                          : Pakvol_FolderOpenPath(interp, real);
    if (dir < 0) {
      ObjRef why(Tcl_GetObjResult(interp));
      Tcl_ResetResult(interp);
      return Warn(walk, "skipping the contents of ", real, ": ", why.get());
    }
    return PlanContents(walk, real, parts, dir);
  }
  if (isFile) {
    Tcl_WideInt nlink = 0, size = 0;
    GetWide(st, ObjRef(Tcl_NewStringObj("nlink", -1)), &nlink);
    Tcl_Obj* sizeObj = Get(st, k.size);
    if (sizeObj == nullptr || Tcl_GetWideIntFromObj(interp, sizeObj, &size) != TCL_OK) {
      return TCL_ERROR;
    }
    // A file of several names is stored once: its later names point to
    // the first.
    if (nlink > 1) {
      Tcl_Obj* dev = Get(st, ObjRef(Tcl_NewStringObj("dev", -1)));
      Tcl_Obj* ino = Get(st, ObjRef(Tcl_NewStringObj("ino", -1)));
      ObjRef key(Tcl_ObjPrintf("%s,%s", dev ? Tcl_GetString(dev) : "",
                               ino ? Tcl_GetString(ino) : ""));
      Tcl_Obj* first = Get(walk->seen.get(), key);
      if (first != nullptr) {
        return Add(walk, {Tcl_NewStringObj("h", 1), real, parts, first, node.get()});
      }
      Tcl_DictObjPut(nullptr, walk->seen.get(), key.get(), parts);
    }
    walk->files++;
    walk->bytes += size;
    return Add(walk, {Tcl_NewStringObj("f", 1), real, parts, sizeObj, Get(node.get(), k.mtime),
                      Get(st, k.mode), node.get()});
  }
  if (isNode) return Add(walk, {Tcl_NewStringObj("n", 1), real, parts, node.get()});
  if (std::strcmp(type, "socket") == 0) {
    // As tar does: a socket cannot be made again, and is no problem.
    ObjRef shown(Escaped(real, true));
    return Tell(walk, walk->notice,
                Tcl_ObjPrintf("%s: \"%s\": socket ignored", Tcl_GetString(walk->command),
                              Tcl_GetString(shown.get())));
  }
  std::string after = std::string(": a ") + type + " is not stored";
  return Warn(walk, "skipping ", real, after.c_str(), nullptr);
}

const char* const kPlanOptions[] = {"-skip",  "-excludes", "-clamp",
                                    "-command", "-warn",   "-notice", nullptr};

// packtree plan planVar real parts st ?-option value ...?
int PlanCmd(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 6 || objc % 2) {
    Tcl_WrongNumArgs(interp, 2, objv, "planVar real parts st ?-option value ...?");
    return TCL_ERROR;
  }
  Walk walk;
  walk.interp = interp;
  ObjRef none(Tcl_NewObj()), pack(Tcl_NewStringObj("pack", -1));
  walk.command = pack.get();
  walk.skip = walk.excludes = none.get();
  int code = Options(interp, objc, objv, 6, kPlanOptions, [&](int which, Tcl_Obj* value) {
    switch (which) {
      case 0: walk.skip = value; break;
      case 1: walk.excludes = value; break;
      case 2: return Clamp(interp, value, &walk.clamped, &walk.clamp);
      case 3: walk.command = value; break;
      case 4: walk.warn = Prefix(value); break;
      default: walk.notice = Prefix(value); break;
    }
    return TCL_OK;
  });
  if (code != TCL_OK) return code;
  Tcl_Obj* var = objv[2];
  Tcl_Obj* plan = Tcl_ObjGetVar2(interp, var, nullptr, TCL_LEAVE_ERR_MSG);
  if (plan == nullptr) return TCL_ERROR;
  ObjRef seenKey(Tcl_NewStringObj("seen", -1));
  Tcl_Obj* seen = nullptr;
  if (Tcl_DictObjGet(interp, plan, seenKey.get(), &seen) != TCL_OK) return TCL_ERROR;
  walk.seen = ObjRef(seen ? Tcl_DuplicateObj(seen) : Tcl_NewDictObj());
  code = PlanEntry(&walk, objv[3], objv[4], objv[5], -1, nullptr);
  if (code != TCL_OK) return code;
  // The plan takes what was found.
  Held held;
  held.var = var;
  if (Take(interp, &held) != TCL_OK) return TCL_ERROR;
  Tcl_Obj* updated = held.value;
  ObjRef itemsKey(Tcl_NewStringObj("items", -1)), filesKey(Tcl_NewStringObj("files", -1)),
      bytesKey(Tcl_NewStringObj("bytes", -1));
  Tcl_Obj* items = nullptr;
  Tcl_WideInt files = 0, bytes = 0;
  code = Tcl_DictObjGet(interp, updated, itemsKey.get(), &items);
  if (code == TCL_OK) {
    // The plan's list, unless shared, grows in place.
    ObjRef all(items == nullptr ? Tcl_NewObj() : Tcl_IsShared(items) ? Tcl_DuplicateObj(items)
                                                                      : items);
    if (all.get() == items) Tcl_DictObjRemove(nullptr, updated, itemsKey.get());
    code = Tcl_ListObjAppendList(interp, all.get(), walk.items.get());
    if (code == TCL_OK) code = Tcl_DictObjPut(interp, updated, itemsKey.get(), all.get());
  }
  if (code == TCL_OK) {
    GetWide(updated, filesKey, &files);
    GetWide(updated, bytesKey, &bytes);
    Tcl_DictObjPut(nullptr, updated, filesKey.get(), Tcl_NewWideIntObj(files + walk.files));
    Tcl_DictObjPut(nullptr, updated, bytesKey.get(), Tcl_NewWideIntObj(bytes + walk.bytes));
    Tcl_DictObjPut(nullptr, updated, seenKey.get(), walk.seen.get());
  }
  int put = Put(interp, &held);
  return code != TCL_OK ? code : put;
}

const char* const kSubcommands[] = {"plan", "store", nullptr};

int PackTreeCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  int which = 0;
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
    return TCL_ERROR;
  }
  if (Tcl_GetIndexFromObj(interp, objv[1], kSubcommands, "subcommand", 0, &which) != TCL_OK) {
    return TCL_ERROR;
  }
  return which == 0 ? PlanCmd(interp, objc, objv) : StoreCmd(interp, objc, objv);
}

}  // namespace

extern "C" {

int Pakvol_InitPackTreeCmd(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "::pakvol::packtree", PackTreeCmd, nullptr, nullptr);
  return TCL_OK;
}

}  // extern "C"

#else  // _WIN32

extern "C" {

int Pakvol_InitPackTreeCmd(Tcl_Interp*) { return TCL_OK; }

}  // extern "C"

#endif  // _WIN32
