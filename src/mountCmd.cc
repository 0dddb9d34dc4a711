// The Tcl face of the mounted filesystem: ::pakvol::mount.

#include "mountCmd.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "common.h"
#include "fsindexCmd.h"
#include "mountFs.h"
#include "pagesCmd.h"

namespace {

// Takes the object of a handle command away from it: the command goes, the
// object stays, now the caller's.
void Adopt(Tcl_Interp* interp, const char* name) {
  Tcl_CmdInfo info;
  if (!Tcl_GetCommandInfo(interp, name, &info)) return;
  // With no delete procedure left on the command, deleting it below cannot dispose of the pages or
  // index object, which the mount holds from now on.
  info.deleteProc = nullptr;
  info.deleteData = nullptr;
  Tcl_SetCommandInfo(interp, name, &info);
  Tcl_DeleteCommand(interp, name);
}

// Tcl_DictObjGet succeeds with a null value when the key is absent, so that case gets an error of
// its own. A failed call leaves *value as it was.
int Setting(Tcl_Interp* interp, Tcl_Obj* dict, const char* key, int* value) {
  ObjRef k(Tcl_NewStringObj(key, -1));
  Tcl_Obj* v = nullptr;
  if (Tcl_DictObjGet(interp, dict, k.get(), &v) != TCL_OK) return TCL_ERROR;
  if (v == nullptr) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("missing setting \"%s\"", key));
    return TCL_ERROR;
  }
  return Tcl_GetIntFromObj(interp, v, value);
}

// The mounting interpreter is deleted: the mount ends, but after the
// channels of its files that Tcl is about to close (and flush) for the
// interpreter, when any are open.
void InterpDeleted(ClientData data, Tcl_Interp*) {
  PakvolMount* m = static_cast<PakvolMount*>(data);
  // This count keeps the record alive to the end of the function, since PakvolMountUnmount gives
  // back the mount table's count.
  PakvolMountRetain(m);
  PakvolStoreLock(&m->store);
  // With interp null and interpHook false, an unmount neither tries to close channels through the
  // dying interpreter nor takes away this callback, whose count is released below.
  m->interp = nullptr;
  m->interpHook = false;
  bool wait = m->mounted && m->channels.numEntries > 0;
  // The last channel's Close2 sees this flag once the channels table is empty and does the unmount
  // then.
  if (wait) m->unmountWhenClosed = true;
  PakvolStoreUnlock(&m->store);
  if (!wait && m->mounted) PakvolMountUnmount(m, nullptr);
  PakvolMountRelease(m);
  PakvolMountRelease(m);  // the callback's
}

void ThreadEnds(ClientData data) {
  PakvolMount* m = static_cast<PakvolMount*>(data);
  // Cleared before the unmount, which would otherwise delete this handler and release its count a
  // second time.
  m->threadHook = false;
  if (m->mounted) PakvolMountUnmount(m, nullptr);
  PakvolMountRelease(m);  // the callback's
}

// Everything that can be refused is checked before the record is allocated, and the two handle
// commands are taken over only after PakvolFsAdd has succeeded. An error on the way therefore
// leaves the script with working handles.
int Attach(Tcl_Interp* interp, Tcl_Obj* const objv[]) {
  Pakvol_Pages* pages = Pakvol_PagesGetHandle(interp, Tcl_GetString(objv[4]));
  Pakvol_Fsindex* index = Pakvol_FsindexGetHandle(interp, Tcl_GetString(objv[5]));
  if (pages == nullptr || index == nullptr) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("not a pages and an index handle", -1));
    return TCL_ERROR;
  }
  int writable = 0, commitClose = 0, pageSize = 0, pageSizeGiven = 0, small = 0, verify = 1,
      zstd = 0, isNew = 0, ownerOnly = 0;
  Tcl_Obj* s = objv[6];
  if (Setting(interp, s, "writable", &writable) != TCL_OK ||
      Setting(interp, s, "commitclose", &commitClose) != TCL_OK ||
      Setting(interp, s, "pagesize", &pageSize) != TCL_OK ||
      Setting(interp, s, "small", &small) != TCL_OK ||
      Setting(interp, s, "pagesizegiven", &pageSizeGiven) != TCL_OK ||
      Setting(interp, s, "verify", &verify) != TCL_OK ||
      Setting(interp, s, "zstd", &zstd) != TCL_OK ||
      Setting(interp, s, "isnew", &isNew) != TCL_OK ||
      Setting(interp, s, "owneronly", &ownerOnly) != TCL_OK) {
    return TCL_ERROR;
  }
  // The page size is a divisor when file offsets are turned into page numbers, so zero or less
  // must not go on from here.
  if (pageSize < 1) pageSize = 1;
  int format = 1, maxPageSize = 0;
  if (PakvolStoreCheckMetadata(interp, pages, index, objv[3], pageSizeGiven != 0, verify != 0,
                               &pageSize, &maxPageSize, &format) != TCL_OK) {
    return TCL_ERROR;
  }
  PakvolMount* m = static_cast<PakvolMount*>(PakvolAlloc(sizeof(PakvolMount)));
  new (m) PakvolMount();
  PakvolObjAssign(&m->point, objv[2]);
  m->owner = Tcl_GetCurrentThread();
  m->ownerOnly = ownerOnly != 0;
  m->interp = interp;
  // This first count belongs to the mount table; PakvolMountUnmount gives it back.
  m->refCount = 1;
  m->index = index;
  PakvolAttrsInit(&m->attrs);
  m->attrs.point = m->point;
  Tcl_InitHashTable(&m->files, TCL_STRING_KEYS);
  Tcl_InitHashTable(&m->channels, TCL_ONE_WORD_KEYS);
  Tcl_InitHashTable(&m->pendingAt, TCL_STRING_KEYS);
  m->writable = writable != 0;
  m->commitOnClose = commitClose != 0;
  m->pageSize = pageSize;
  // A piece is at most a page long, so a larger limit would mean nothing: with pages of 4096, a
  // small of 10000 becomes 4096, and then every tail shorter than a page is packed with others.
  m->small = small > pageSize ? pageSize : small;
  m->maxPageSize = maxPageSize;
  // PakvolMountCommit returns early for a mount that is not dirty, so a new archive starts dirty
  // to have its index written even if no file is ever added.
  m->dirty = isNew != 0;
  static int devices = 0;
  // The first mount of the process gets 0x70770001, the second 0x70770002; the mask keeps the
  // count within the low 16 bits, so numbers come round again after 65536 mounts.
  m->dev = 0x70770000 + (++devices & 0xffff);
  PakvolStoreInit(&m->store, pages, objv[3], pageSize, zstd, format);
  PakvolAttrsLoad(&m->attrs, index);
  if (PakvolFsAdd(interp, m) != TCL_OK) {
    // The handles stay the caller's.
    PakvolAttrsFini(&m->attrs);
    Tcl_DeleteHashTable(&m->files);
    Tcl_DeleteHashTable(&m->channels);
    Tcl_DeleteHashTable(&m->pendingAt);
    // The store gives up the pages object before it is finished, because that object still belongs
    // to the caller's handle command.
    m->store.pages = nullptr;
    PakvolStoreFini(&m->store, nullptr, false);
    PakvolObjAssign(&m->point, nullptr);
    PakvolFree(m);
    return TCL_ERROR;
  }
  Adopt(interp, Tcl_GetString(objv[4]));
  Adopt(interp, Tcl_GetString(objv[5]));
  // Each callback holds a count of its own on the record, which it gives
  // back when it runs or is taken away.
  PakvolMountRetain(m);
  m->interpHook = true;
  Tcl_CallWhenDeleted(interp, InterpDeleted, m);
  PakvolMountRetain(m);
  m->threadHook = true;
  Tcl_CreateThreadExitHandler(ThreadEnds, m);
  Tcl_SetObjResult(interp, m->point);
  return TCL_OK;
}

// The mount at exactly this mount point, or the error.
PakvolMount* Mounted(Tcl_Interp* interp, Tcl_Obj* point) {
  // The table is searched by normalized path, so different spellings of one mount point find the
  // same mount. The mount comes back with a count that the caller must release.
  Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(interp, point);
  PakvolMount* m = normalized ? PakvolFsFind(normalized) : nullptr;
  if (m == nullptr) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is not a mounted pakvol archive",
                                           Tcl_GetString(normalized ? normalized : point)));
  }
  return m;
}

// The locked mount and index path of a path inside one; NULL when none.
struct Inside {
  PakvolMount* mount = nullptr;
  ObjRef real;
  ObjRef relative;
  PakvolResolved resolved = kResolvedEntry;
  Inside(Tcl_Obj* path, bool followLast) {
    Tcl_Obj* rel = nullptr;
    mount = PakvolFsLocateLiteral(path, &rel);
    if (mount == nullptr) return;
    relative = ObjRef(rel);
    // The attributes and the index are read from here on, so the lock is taken before the path is
    // resolved and held until this object goes out of scope.
    PakvolStoreLock(&mount->store);
    Tcl_Obj* r = nullptr;
    resolved = PakvolAttrsResolve(&mount->attrs, mount->index, Tcl_GetString(rel), followLast, &r);
    real = ObjRef(r);
  }
  // A copy would unlock and release the same mount twice.
  Inside(const Inside&) = delete;
  ~Inside() {
    if (mount) {
      // Unlocking comes first: the release may drop the last count, which frees the record
      // together with the mutex.
      PakvolStoreUnlock(&mount->store);
      PakvolMountRelease(mount);
    }
  }
  // The index path is the path itself: no link on the way.
  bool Plain() const {
    // If "a" is a link to "c", the path "a/b" resolves to "c/b" and is not plain. A path that ends
    // in a link that cannot be followed is not plain either.
    return resolved == kResolvedEntry &&
           std::strcmp(Tcl_GetString(real.get()), Tcl_GetString(relative.get())) == 0;
  }
};

// Whether a new entry can be put at this path: it is not the root, its last name fits the index's
// limit and its parent is an existing directory. For "a/b/c" the name is "c" and the parent "a/b";
// for "c" the parent is "", the root. A negative chunkCount marks a directory.
bool CanCreate(PakvolMount* m, Tcl_Obj* real) {
  const char* r = Tcl_GetString(real);
  if (*r == '\0' ||
      std::strlen(std::strrchr(r, '/') ? std::strrchr(r, '/') + 1 : r) > PAKVOL_FSINDEX_MAX_NAME) {
    return false;
  }
  const char* slash = std::strrchr(r, '/');
  ObjRef parent(Tcl_NewStringObj(r, slash ? static_cast<int>(slash - r) : 0));
  Pakvol_FsindexEntry* p = PakvolMountEntry(m, parent.get());
  return p != nullptr && p->chunkCount < 0;
}

int Kind(Tcl_Interp* interp, Tcl_Obj* path) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(PakvolMountKind(path), -1));
  return TCL_OK;
}

// Reads what a channel gives for putfile, in binary.
struct ChannelSource {
  Tcl_Interp* interp;
  Tcl_Channel chan;
  bool binary = false;
};

int ReadChannel(void* data, unsigned char* buffer, int length, int* err) {
  ChannelSource* source = static_cast<ChannelSource*>(data);
  // The translation is changed at the first read, not earlier, so a channel whose file
  // PakvolMountPutFrom declines keeps its settings for the copy the script then makes.
  if (!source->binary) {
    Tcl_SetChannelOption(source->interp, source->chan, "-translation", "binary");
    source->binary = true;
  }
  int got = static_cast<int>(Tcl_Read(source->chan, reinterpret_cast<char*>(buffer), length));
  if (got < 0) *err = Tcl_GetErrno() ? Tcl_GetErrno() : EIO;
  return got;
}

// The result is 1 when the file was stored and 0 when this way does not apply and nothing was
// read, which is no error: the caller can still copy the file through channels.
int PutFile(Tcl_Interp* interp, Tcl_Obj* const objv[]) {
  Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(objv[3]), nullptr);
  if (chan == nullptr) return TCL_ERROR;
  Tcl_WideInt mtime = 0;
  int mode = 0;
  if (Tcl_GetWideIntFromObj(interp, objv[4], &mtime) != TCL_OK ||
      Tcl_GetIntFromObj(interp, objv[5], &mode) != TCL_OK) {
    return TCL_ERROR;
  }
  if (Tcl_GetChannelType(chan) == &pakvolFileChannelType) {
    // Its reads would need a mount's lock, which this holds: a copy does it.
    Tcl_SetObjResult(interp, Tcl_NewIntObj(0));
    return TCL_OK;
  }
  ChannelSource source{interp, chan};
  int stored = PakvolMountPutFrom(interp, objv[2], ReadChannel, &source, mtime, mode);
  if (stored < 0) return TCL_ERROR;
  Tcl_SetObjResult(interp, Tcl_NewIntObj(stored));
  return TCL_OK;
}

int PutDirectory(Tcl_Interp* interp, Tcl_Obj* path) {
  Tcl_SetObjResult(interp, Tcl_NewIntObj(PakvolMountPutDirectory(path) ? 1 : 0));
  return TCL_OK;
}

int PosixError(Tcl_Interp* interp, const char* what, Tcl_Obj* path, int err) {
  // Tcl_PosixError takes the error from errno and also sets the interpreter's errorCode, so errno
  // is put back first.
  Tcl_SetErrno(err);
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("could not %s \"%s\": %s", what, Tcl_GetString(path),
                                         Tcl_PosixError(interp)));
  return TCL_ERROR;
}

int MakeLink(Tcl_Interp* interp, Tcl_Obj* path, Tcl_Obj* target) {
  Tcl_Obj* made = PakvolFsLink(path, target, TCL_CREATE_SYMBOLIC_LINK);
  if (made == nullptr) return PosixError(interp, "create link", path, Tcl_GetErrno());
  Tcl_DecrRefCount(made);
  Tcl_SetObjResult(interp, target);
  return TCL_OK;
}

int ReadLink(Tcl_Interp* interp, Tcl_Obj* path) {
  // A null target makes Tcl_FSLink read the link. The object it returns carries a reference for
  // the caller, dropped once the interpreter's result holds its own.
  Tcl_Obj* target = Tcl_FSLink(path, nullptr, 0);
  if (target == nullptr) return PosixError(interp, "read link", path, Tcl_GetErrno());
  Tcl_SetObjResult(interp, target);
  Tcl_DecrRefCount(target);
  return TCL_OK;
}

// The position of a name here is its index in kArgs and kUsage and its case number in MountCmd, so
// the four must change together. Tcl_GetIndexFromObj needs the closing null.
const char* const kSubcommands[] = {"attach",       "unmount",  "commit", "holds",
                                    "link",         "readlink", "kind",   "putfile",
                                    "putdirectory", "list",     nullptr};
// These are whole word counts, including the command and the subcommand: attach has five arguments
// and so 7.
const int kArgs[] = {7, 3, 3, 3, 4, 3, 3, 6, 3, 2};
const char* const kUsage[] = {"mountpoint archive pages index settings",
                              "mountpoint",
                              "mountpoint",
                              "path",
                              "path target",
                              "path",
                              "path",
                              "path chan mtime mode",
                              "path",
                              ""};

int MountCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  int which = 0;
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
    return TCL_ERROR;
  }
  // Flags of 0 allow unique abbreviations: "un" is unmount, while "li" fits both link and list and
  // is an error.
  if (Tcl_GetIndexFromObj(interp, objv[1], kSubcommands, "subcommand", 0, &which) != TCL_OK) {
    return TCL_ERROR;
  }
  if (objc != kArgs[which]) {
    Tcl_WrongNumArgs(interp, 2, objv, kUsage[which]);
    return TCL_ERROR;
  }
  switch (which) {
    case 0: return Attach(interp, objv);
    case 1: {
      PakvolMount* m = Mounted(interp, objv[2]);
      if (m == nullptr) return TCL_ERROR;
      int code = PakvolMountUnmount(m, interp);
      PakvolMountRelease(m);
      return code;
    }
    case 2: {
      PakvolMount* m = Mounted(interp, objv[2]);
      if (m == nullptr) return TCL_ERROR;
      PakvolStoreLock(&m->store);
      // Another thread may have unmounted it between the look-up and the lock; its unmount has
      // then done the commit, and nothing is left to do here.
      int code = m->mounted ? PakvolMountCommit(m, interp) : TCL_OK;
      PakvolStoreUnlock(&m->store);
      PakvolMountRelease(m);
      if (code == TCL_OK) Tcl_ResetResult(interp);
      return code;
    }
    case 3: {
      Tcl_Obj* rel = nullptr;
      PakvolMount* m = PakvolFsLocate(objv[2], &rel);
      if (m) {
        // Only whether a mount was found matters, so the relative path and the count that came
        // with it are given back at once.
        ObjRef drop(rel);
        PakvolMountRelease(m);
      }
      Tcl_SetObjResult(interp, Tcl_NewBooleanObj(m != nullptr));
      return TCL_OK;
    }
    case 4: return MakeLink(interp, objv[2], objv[3]);
    case 5: return ReadLink(interp, objv[2]);
    case 6: return Kind(interp, objv[2]);
    case 7: return PutFile(interp, objv);
    case 8: return PutDirectory(interp, objv[2]);
    default: Tcl_SetObjResult(interp, PakvolFsMountPoints(nullptr)); return TCL_OK;
  }
}

}  // namespace

const char* PakvolMountKind(Tcl_Obj* path) {
  Inside in(path, false);
  const char* kind = "";
  // A dangling result is let through, since the resolved path is then the link itself; a missing
  // step or a loop on the way gives "".
  if (in.mount && in.resolved != kResolvedMissing && in.resolved != kResolvedLoop) {
    Pakvol_FsindexEntry* e = PakvolMountEntry(in.mount, in.real.get());
    if (e != nullptr) {
      // A link is stored in the index as an empty file whose target is in the attributes, so both
      // are looked at before it is called a link.
      if (e->chunkCount >= 0 && e->file.fileSize == 0 &&
          PakvolAttrsLink(&in.mount->attrs, Tcl_GetString(in.real.get()))) {
        kind = "link";
      } else {
        kind = e->chunkCount < 0 ? "directory" : "file";
      }
    }
  }
  return kind;
}

int PakvolMountPutFrom(Tcl_Interp* interp, Tcl_Obj* path, PakvolMountRead read, void* data,
                       Tcl_WideInt mtime, int mode) {
  Inside in(path, true);
  PakvolMount* m = in.mount;
  // A file that is open is declined because its PakvolMountFile has its own copy of the chunk
  // list, and a later sync would write that over what is stored here. A link, or a path through
  // one, is left to the ordinary way too.
  if (m == nullptr || !m->writable || !in.Plain() ||
      Tcl_FindHashEntry(&m->files, Tcl_GetString(in.real.get())) != nullptr ||
      PakvolAttrsLink(&m->attrs, Tcl_GetString(in.real.get())) != nullptr) {
    return 0;
  }
  Pakvol_FsindexEntry* e = PakvolMountEntry(m, in.real.get());
  if ((e != nullptr && e->chunkCount < 0) || (e == nullptr && !CanCreate(m, in.real.get()))) {
    return 0;
  }
  // Only a new name changes the parent directory's time; replacing the content of an existing file
  // does not.
  if (e == nullptr) PakvolMountTouch(m, in.real.get());
  // Each page is read into the byte array that the pages object takes, a
  // new one for the next page: no copy of the bytes on the way.
  ObjRef page;
  PakvolBytes chunks;
  int err = 0;
  while (true) {
    if (page.get() == nullptr) page = ObjRef(Tcl_NewByteArrayObj(nullptr, 0));
    unsigned char* buffer = Tcl_SetByteArrayLength(page.get(), m->pageSize);
    int got = read(data, buffer, m->pageSize, &err);
    if (got < 0) {
      if (err == 0) err = EIO;
      break;
    }
    // A chunk is a page number, the offset within that page and a length.
    int chunk[3] = {0, 0, got};
    // With pages of 4096 and a small of 1000, a file of 5000 bytes gets one full page and a tail
    // of 904 that is packed into the shared page; a file of 5500 has a tail of 1404, which gets a
    // page of its own.
    if (got == m->pageSize || got > m->small) {
      Tcl_SetByteArrayLength(page.get(), got);
      chunk[0] = PakvolStoreAddObj(&m->store, page.get(), &err);
      page = ObjRef();
      if (chunk[0] < 0) break;
    } else if (got > 0) {
      // Packing may first flush the shared page, and the flush renumbers pending chunks in the
      // index and in open files, not in this local list. That works because a packed piece is
      // shorter than a page and so the last one of its file.
      if ((err = PakvolMountPack(m, buffer, got, chunk))) break;
    }
    if (got > 0) chunks.Append(reinterpret_cast<unsigned char*>(chunk), sizeof(chunk));
    // A short read means the end, which is why the reader must fill the buffer until then. A file
    // of exactly one page takes a second read of 0 bytes, which adds no chunk.
    if (got < m->pageSize) break;
  }
  // What was stored stays the file's content, also after an error.
  PakvolMountSetFile(m, in.real.get(), mtime, reinterpret_cast<int*>(chunks.data),
                     chunks.length / static_cast<int>(3 * sizeof(int)));
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
  // becomes 0644.
  PakvolAttrsSetMode(&m->attrs, Tcl_GetString(in.real.get()), false, mode & 07777);
  chunks.Free();
  if (err) {
    Tcl_SetObjResult(
        interp,
        Tcl_ObjPrintf("couldn't add a page to \"%s\": %s", Tcl_GetString(m->store.archive),
                      m->store.failed ? Tcl_GetString(m->store.failed) : Tcl_ErrnoMsg(err)));
    Tcl_SetObjErrorCode(interp,
                        m->store.failedCode ? m->store.failedCode : Tcl_NewStringObj("NONE", -1));
    return -1;
  }
  return 1;
}

bool PakvolMountPutDirectory(Tcl_Obj* path) {
  Inside in(path, true);
  PakvolMount* m = in.mount;
  bool made = false;
  if (m && m->writable && in.Plain() && PakvolMountEntry(m, in.real.get()) == nullptr &&
      CanCreate(m, in.real.get())) {
    ObjRef list(PakvolAttrsComponents(Tcl_GetString(in.real.get())));
    // A chunk count of -1 makes the entry a directory.
    Pakvol_FsindexEntry* d = Pakvol_FsindexSet(m->index, list.get(), -1);
    if (d) {
      d->mtime = std::time(nullptr);
      PakvolMountTouch(m, in.real.get());
      made = true;
    }
  }
  return made;
}

int PakvolMountUnmount(PakvolMount* mount, Tcl_Interp* interp) {
  // The channels closed first store what they hold, as a close does.
  if (mount->mounted && mount->owner == Tcl_GetCurrentThread()) PakvolFileCloseChannels(mount);
  PakvolStoreLock(&mount->store);
  // Checked under the lock, so of two threads unmounting at once one goes on and the other gets
  // the error.
  if (!mount->mounted) {
    PakvolStoreUnlock(&mount->store);
    if (interp) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is not a mounted pakvol archive",
                                             Tcl_GetString(mount->point)));
    }
    return TCL_ERROR;
  }
  // Marked as ended and removed from the table before the commit, so that channels' operations are
  // refused and paths no longer lead here while the rest is taken down.
  mount->mounted = false;
  PakvolFsRemove(mount);
  // The callbacks can be taken away by the mounting thread only; elsewhere
  // they run later and find the mount ended.
  bool own = mount->owner == Tcl_GetCurrentThread();
  // The counts are only tallied here and given back at the very end, when the record is no longer
  // needed.
  int released = 0;
  if (own && mount->interpHook && mount->interp) {
    Tcl_DontCallWhenDeleted(mount->interp, InterpDeleted, mount);
    mount->interpHook = false;
    released++;
  }
  if (own && mount->threadHook) {
    Tcl_DeleteThreadExitHandler(ThreadEnds, mount);
    mount->threadHook = false;
    released++;
  }
  int code = TCL_OK;
  bool writable = mount->writable;
  // The commit syncs the open files and writes the index, so it must come before either is freed.
  if (writable) code = PakvolMountCommit(mount, interp);
  // Holds on to the commit's error message, which later calls could replace in the interpreter; it
  // is set again below.
  ObjRef message(code != TCL_OK && interp ? Tcl_GetObjResult(interp) : nullptr);
  // Open files stay with their channels, which fail from now on.
  Tcl_HashSearch search;
  for (Tcl_HashEntry* h = Tcl_FirstHashEntry(&mount->files, &search); h != nullptr;
       h = Tcl_NextHashEntry(&search)) {
    PakvolMountFile* f = static_cast<PakvolMountFile*>(Tcl_GetHashValue(h));
    // A file that still has channels is freed by Close2 when the last of them closes.
    if (f->channels == 0) PakvolFileFree(f);
  }
  Tcl_DeleteHashTable(&mount->files);
  // An empty table is put back because PakvolMountRelease deletes it once more when the last count
  // goes.
  Tcl_InitHashTable(&mount->files, TCL_STRING_KEYS);
  Tcl_WideInt end =
      PakvolStoreFini(&mount->store, code == TCL_OK ? interp : nullptr, code == TCL_OK);
  // A negative end offset means that finishing the store failed, which makes the unmount fail even
  // after a good commit.
  if (end < 0 && code == TCL_OK) code = TCL_ERROR;
  Pakvol_FsindexFini(mount->index);
  mount->index = nullptr;
  mount->attrs.index = nullptr;
  PakvolStoreUnlock(&mount->store);
  if (interp && code == TCL_OK) Tcl_SetObjResult(interp, Tcl_NewWideIntObj(end));
  if (interp && message.get()) Tcl_SetObjResult(interp, message.get());
  // The table's count, and those of the callbacks taken away.
  PakvolMountRelease(mount);
  while (released-- > 0) PakvolMountRelease(mount);
  return code;
}

extern "C" int Pakvol_InitMountCmd(Tcl_Interp* interp) {
  // The filesystem is set up before the command exists that can mount something in it.
  PakvolFsInit();
  Tcl_CreateObjCommand(interp, "::pakvol::mount", MountCmd, nullptr, nullptr);
  return TCL_OK;
}
