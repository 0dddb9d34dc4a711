// ::pakvol::packtree (packTree.h): a planned tree stored into a mount.

#include "packTree.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

// The options of a call.
struct Run {
  Tcl_Interp* interp = nullptr;
  Keys keys;
  Tcl_Obj* mount = nullptr;
  bool clamped = false;
  Tcl_WideInt clamp = 0;
  Tcl_Obj* state = nullptr;   // variable names, or NULL
  Tcl_Obj* firsts = nullptr;
  Tcl_Obj* record = nullptr;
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

// The variable's value, unshared, to change in place and set again: a new
// object (when it is not set or shared) counts no reference yet.
Tcl_Obj* Unshared(Tcl_Interp* interp, Tcl_Obj* var) {
  Tcl_Obj* value = Tcl_ObjGetVar2(interp, var, nullptr, 0);
  if (value == nullptr) return Tcl_NewObj();
  return Tcl_IsShared(value) ? Tcl_DuplicateObj(value) : value;
}

// Sets the variable to value from Unshared, or frees value when it is new
// and code is an error.
int SetVar(Tcl_Interp* interp, Tcl_Obj* var, Tcl_Obj* value, int code) {
  if (code == TCL_OK) {
    return Tcl_ObjSetVar2(interp, var, nullptr, value, TCL_LEAVE_ERR_MSG) ? TCL_OK : TCL_ERROR;
  }
  if (value->refCount == 0) {
    Tcl_IncrRefCount(value);
    Tcl_DecrRefCount(value);
  }
  return code;
}

// dict set VAR key1 ?key2? value
int DictSet(Tcl_Interp* interp, Tcl_Obj* var, Tcl_Obj* key1, Tcl_Obj* key2, Tcl_Obj* value) {
  ObjRef hold(value);
  Tcl_Obj* dict = Unshared(interp, var);
  Tcl_Obj* keys[2] = {key1, key2};
  return SetVar(interp, var, dict,
                Tcl_DictObjPutKeyList(interp, dict, key2 ? 2 : 1, keys, value));
}

// dict lappend VAR key a b
int DictLappend(Tcl_Interp* interp, Tcl_Obj* var, Tcl_Obj* key, Tcl_Obj* a, Tcl_Obj* b) {
  Tcl_Obj* dict = Unshared(interp, var);
  Tcl_Obj* list = nullptr;
  int code = Tcl_DictObjGet(interp, dict, key, &list);
  if (code == TCL_OK) {
    // A list only the dict holds is changed in place, and put back, which
    // drops the dict's string.
    Tcl_Obj* items = list == nullptr       ? Tcl_NewObj()
                     : Tcl_IsShared(list) ? Tcl_DuplicateObj(list)
                                          : list;
    code = Tcl_ListObjAppendElement(interp, items, a);
    if (code == TCL_OK) code = Tcl_ListObjAppendElement(interp, items, b);
    if (code == TCL_OK) {
      code = Tcl_DictObjPut(interp, dict, key, items);
    } else if (items != list) {
      Tcl_IncrRefCount(items);
      Tcl_DecrRefCount(items);
    }
  }
  return SetVar(interp, var, dict, code);
}

// Runs {*}prefix words...; its result is left in the interpreter.
int Call(Tcl_Interp* interp, Tcl_Obj* prefix, Tcl_Obj* const words[], int count) {
  ObjRef cmd(Tcl_DuplicateObj(prefix));
  for (int i = 0; i < count; i++) {
    if (Tcl_ListObjAppendElement(interp, cmd.get(), words[i]) != TCL_OK) return TCL_ERROR;
  }
  return Tcl_EvalObjEx(interp, cmd.get(), 0);
}

// The item goes to -other, as it is; without one it is an error.
int Other(Run* run, Tcl_Obj* item) {
  if (run->other == nullptr) {
    Tcl_SetObjResult(run->interp, Tcl_ObjPrintf("cannot store \"%s\" here", Tcl_GetString(item)));
    return TCL_ERROR;
  }
  return Call(run->interp, run->other, &item, 1);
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
  return Call(run->interp, run->failed, words, 5);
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
  return Call(run->interp, run->progress, words, 3);
}

// The path of an entry in the mount, and the path as the index has it
// (the parts joined with /).
void Paths(Run* run, Tcl_Obj* parts, ObjRef* inside, ObjRef* path) {
  Tcl_Size n = 0;
  Tcl_Obj** elems = nullptr;
  Tcl_ListObjGetElements(nullptr, parts, &n, &elems);
  Tcl_Obj* joined = Tcl_NewObj();
  for (Tcl_Size i = 0; i < n; i++) {
    if (i) Tcl_AppendToObj(joined, "/", 1);
    Tcl_AppendObjToObj(joined, elems[i]);
  }
  *path = ObjRef(joined);
  Tcl_Obj* in = Tcl_DuplicateObj(run->mount);
  if (n) {
    Tcl_AppendToObj(in, "/", 1);
    Tcl_AppendObjToObj(in, joined);
  }
  *inside = ObjRef(in);
}

// Notes what was stored at path: that it was, its owner and, when given,
// its node.
int Remember(Run* run, Tcl_Obj* path, Tcl_Obj* node, Tcl_Obj* what) {
  if (run->record == nullptr) return TCL_OK;
  const Keys& k = run->keys;
  Tcl_Obj* owner[4] = {Get(node, k.uid), Get(node, k.gid), Get(node, k.user), Get(node, k.group)};
  for (Tcl_Obj* o : owner) {
    if (o == nullptr) {
      Tcl_SetObjResult(run->interp, Tcl_NewStringObj("a node without an owner", -1));
      return TCL_ERROR;
    }
  }
  Tcl_Interp* interp = run->interp;
  if (DictSet(interp, run->record, k.stored.get(), path, k.one.get()) != TCL_OK ||
      DictSet(interp, run->record, k.owners.get(), path, Tcl_NewListObj(4, owner)) != TCL_OK ||
      (what && DictSet(interp, run->record, k.nodes.get(), path, what) != TCL_OK)) {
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
  if (run->state &&
      (DictLappend(run->interp, run->state, run->keys.dirTimes.get(), inside.get(), mtime) !=
           TCL_OK ||
       DictLappend(run->interp, run->state, run->keys.dirModes.get(), inside.get(), mode) !=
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
  const char* kind = PakvolMountKind(inside.get());
  if (std::strcmp(kind, "") != 0 && std::strcmp(kind, "file") != 0) return Other(run, item);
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
      if (run->firsts && DictSet(interp, run->firsts, parts, nullptr, k.one.get()) != TCL_OK) {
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

const char* const kOptions[] = {"-clamp",  "-state",  "-firsts",   "-record",
                                "-other",  "-failed", "-progress", nullptr};

int PackTreeCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 3 || (objc - 3) % 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "mountpoint items ?-option value ...?");
    return TCL_ERROR;
  }
  Run run;
  run.interp = interp;
  run.mount = objv[1];
  for (int i = 3; i < objc; i += 2) {
    int which = 0;
    if (Tcl_GetIndexFromObj(interp, objv[i], kOptions, "option", 0, &which) != TCL_OK) {
      return TCL_ERROR;
    }
    Tcl_Obj* value = objv[i + 1];
    Tcl_Size length = 0;
    Tcl_GetStringFromObj(value, &length);
    switch (which) {
      case 0:
        run.clamped = length > 0;
        if (run.clamped && Tcl_GetWideIntFromObj(interp, value, &run.clamp) != TCL_OK) {
          return TCL_ERROR;
        }
        break;
      case 1: run.state = value; break;
      case 2: run.firsts = value; break;
      case 3: run.record = value; break;
      case 4: run.other = length ? value : nullptr; break;
      case 5: run.failed = length ? value : nullptr; break;
      default: run.progress = length ? value : nullptr; break;
    }
  }
  // The items are the caller's: held while callbacks run.
  ObjRef items(objv[2]);
  Tcl_Size count = 0;
  Tcl_Obj** list = nullptr;
  if (Tcl_ListObjGetElements(interp, items.get(), &count, &list) != TCL_OK) return TCL_ERROR;
  for (Tcl_Size i = 0; i < count; i++) {
    Tcl_Obj* item = list[i];
    Tcl_Size n = 0;
    Tcl_Obj** elems = nullptr;
    int code = TCL_OK;
    if (Tcl_ListObjGetElements(nullptr, item, &n, &elems) != TCL_OK || n < 1) {
      code = Other(&run, item);
    } else {
      const char* kind = Tcl_GetString(elems[0]);
      if (std::strcmp(kind, "f") == 0 && n == 7) {
        code = StoreFile(&run, item, elems);
      } else if (std::strcmp(kind, "d") == 0 && n == 4) {
        code = StoreDirectory(&run, item, elems);
      } else {
        code = Other(&run, item);
      }
    }
    if (code != TCL_OK) return code;
  }
  if (Progress(&run, run.last.get(), true) != TCL_OK) return TCL_ERROR;
  Tcl_ResetResult(interp);
  return TCL_OK;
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
