// ::pakvol::extractwalk (extractWalk.h).

#include "extractWalk.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "common.h"
#include "extractPool.h"
#include "folderCmd.h"

namespace {

// The containers of a walk take their memory from the extension's allocator.
template <class T>
struct WalkAllocator {
  using value_type = T;
  WalkAllocator() = default;
  template <class U>
  WalkAllocator(const WalkAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(PakvolAlloc(n * sizeof(T))); }
  void deallocate(T* p, size_t) { PakvolFree(p); }
  bool operator==(const WalkAllocator&) const { return true; }
  bool operator!=(const WalkAllocator&) const { return false; }
};
template <class T>
using WalkVector = std::vector<T, WalkAllocator<T>>;
template <class T>
using WalkDeque = std::deque<T, WalkAllocator<T>>;

// An open folder of the stack from the extract folder down: its
// descriptor, path (for messages), and the mode, time and owner its entry
// stores, given when it is left and what it holds is written.
struct Level {
  int fd = -1;
  ObjRef path;
  int mode = -1;  // -1: none
  bool made = false;  // made by this run: empty but for what the run puts in
  bool hasMtime = false;
  Tcl_WideInt mtime = 0;
  ObjRef owner;   // {uid gid user group}, or NULL
  ObjRef handle;  // a Tcl folder handle on fd, made when a call back needs one
  ExtractDir* shared = nullptr;  // fd as the queued files hold it, once one is
  Tcl_WideUInt queuedAt = 0;  // when left: the files queued by then
};

// A file queued for the writers, as its outcome is reported.
struct Queued {
  ObjRef parts;
  ObjRef folderPath;
  ObjRef name;
  std::string temp;
  ObjRef chunks;
  Tcl_WideInt size = 0;
};

enum Outcome { kDone, kRefuse, kAbort };

Tcl_Obj* PosixCode(int error) {
  Tcl_SetErrno(error);
  Tcl_Obj* words[3] = {Tcl_NewStringObj("POSIX", -1), Tcl_NewStringObj(Tcl_ErrnoId(), -1),
                       Tcl_NewStringObj(Tcl_ErrnoMsg(error), -1)};
  return Tcl_NewListObj(3, words);
}

// Why a name read from the archive is not written, or NULL: the checks of
// UnsafeName on a POSIX system. A zero byte is C0 80 in Tcl's strings.
const char* UnsafeName(Tcl_Obj* name) {
  Tcl_Size length = 0;
  const char* bytes = Tcl_GetStringFromObj(name, &length);
  if (length == 0 || std::strcmp(bytes, ".") == 0 || std::strcmp(bytes, "..") == 0) return "";
  if (std::memchr(bytes, '/', static_cast<size_t>(length)) != nullptr) {
    return "a name holding a path separator could write outside the folder";
  }
  for (Tcl_Size i = 0; i + 1 < length; i++) {
    if (static_cast<unsigned char>(bytes[i]) == 0xC0 &&
        static_cast<unsigned char>(bytes[i + 1]) == 0x80) {
      return "a name holding a zero byte cannot be written: the system would take it for the "
             "name before that byte";
    }
  }
  return nullptr;
}

class Walker {
 public:
  Walker(Tcl_Interp* interp, ExtractPool* pool) : interp_(interp), pool_(pool) {
    done_.resize(static_cast<size_t>(Pakvol_ExtractPoolCapacity(pool)));
  }

  ~Walker() {
    for (Level& level : levels_) CloseLevel(&level);
    for (Level& level : deferred_) CloseLevel(&level);
    Pakvol_ExtractOwnerCacheFree(&ownerCache_);
  }

  bool Setup(Tcl_Obj* const objv[]) {
    int sameOwner = 0;
    int keepSetId = 0;
    int progress = 0;
    if (Tcl_GetBooleanFromObj(interp_, objv[9], &sameOwner) != TCL_OK ||
        Tcl_GetBooleanFromObj(interp_, objv[10], &keepSetId) != TCL_OK ||
        Tcl_GetBooleanFromObj(interp_, objv[11], &progress) != TCL_OK ||
        Tcl_DictObjSize(interp_, objv[5], &attrsSize_) != TCL_OK ||
        Tcl_DictObjSize(interp_, objv[6], &ownersSize_) != TCL_OK ||
        Tcl_DictObjSize(interp_, objv[7], &nodesSize_) != TCL_OK ||
        Tcl_DictObjSize(interp_, objv[8], &targetsSize_) != TCL_OK) {
      return false;
    }
    attrs_ = objv[5];
    owners_ = objv[6];
    nodes_ = objv[7];
    targets_ = objv[8];
    sameOwner_ = sameOwner != 0;
    keepBits_ = keepSetId != 0 ? 07777 : 01777;
    progress_ = progress != 0;
    // A share of the descriptors goes to the folders left but not
    // finished, as much to those queued files hold.
    fdShare_ = Pakvol_ExtractFdShare();
    Level root;
    root.fd = Pakvol_FolderDupFd(interp_, objv[2]);
    if (root.fd < 0) return false;
    root.path = ObjRef(objv[3]);
    levels_.push_back(root);
    Tcl_Obj* count = Tcl_GetVar2Ex(interp_, "::pakvoltool::tempCount", nullptr, TCL_GLOBAL_ONLY);
    if (count == nullptr || Tcl_GetWideIntFromObj(nullptr, count, &tempCount_) != TCL_OK) {
      tempCount_ = 0;
    }
    return true;
  }

  int Run(Tcl_Obj* walk) {
    Tcl_Size count = 0;
    Tcl_Obj** words = nullptr;
    if (Tcl_ListObjGetElements(interp_, walk, &count, &words) != TCL_OK) return TCL_ERROR;
    Tcl_WideInt skipBelow = 0;
    for (Tcl_Size at = 0; at + 5 < count; at += 6) {
      Tcl_WideInt depth = 0;
      if (Tcl_GetWideIntFromObj(interp_, words[at], &depth) != TCL_OK) return TCL_ERROR;
      if (depth <= static_cast<Tcl_WideInt>(names_.size())) {
        names_.resize(depth > 1 ? static_cast<size_t>(depth - 1) : 0);
      }
      names_.push_back(ObjRef(words[at + 2]));
      if (skipBelow != 0 && depth > skipBelow) continue;
      skipBelow = 0;
      Outcome outcome = Entry(depth, words + at);
      if (outcome == kAbort) return TCL_ERROR;
      if (outcome == kRefuse) skipBelow = depth;
    }
    if (!Drain(true)) return TCL_ERROR;
    if (!LeaveTo(1)) return TCL_ERROR;
    if (!SyncTempCount()) return TCL_ERROR;
    if (!ShowProgress(true)) return TCL_ERROR;
    Tcl_ResetResult(interp_);
    return TCL_OK;
  }

 private:
  // One entry of the walk (its six words).
  Outcome Entry(Tcl_WideInt depth, Tcl_Obj* const words[]) {
    bool isDir = std::strcmp(Tcl_GetString(words[1]), "d") == 0;
    if (!isDir && !ShowProgress(false)) return kAbort;
    const char* why = UnsafeName(words[2]);
    if (why != nullptr) {
      Tcl_Obj* reason =
          *why != '\0'
              ? Tcl_NewStringObj(why, -1)
              : Tcl_ObjPrintf("the name \"%s\" could write outside the folder",
                              Tcl_GetString(words[2]));
      return CallBack("::pakvoltool::WalkRefused", {Parts(), reason}) ? kRefuse : kAbort;
    }
    Tcl_WideInt mtime = 0;
    Tcl_WideInt size = 0;
    if (Tcl_GetWideIntFromObj(interp_, words[3], &mtime) != TCL_OK ||
        Tcl_GetWideIntFromObj(interp_, words[4], &size) != TCL_OK) {
      return kAbort;
    }
    key_.clear();
    for (size_t i = 0; i < names_.size(); i++) {
      if (i > 0) key_ += '/';
      key_ += Tcl_GetString(names_[i].get());
    }
    ObjRef key(Tcl_NewStringObj(key_.data(), static_cast<Tcl_Size>(key_.size())));
    Tcl_Obj* attrs = Lookup(attrs_, attrsSize_, key.get());
    Tcl_Obj* owner = sameOwner_ ? Lookup(owners_, ownersSize_, key.get()) : nullptr;
    int mode = -1;
    Tcl_Obj* link = nullptr;
    if (attrs != nullptr) {
      Tcl_Obj* value = DictValue(attrs, "mode");
      if (value != nullptr && Tcl_GetIntFromObj(nullptr, value, &mode) != TCL_OK) mode = -1;
      link = DictValue(attrs, "link");
    }
    // A directory: entered (made when missing), its mode, time and owner
    // kept for when it is left.
    Tcl_Size common = static_cast<Tcl_Size>(depth - 1);
    if (isDir) {
      Outcome entered = EnterFolders(common, names_.size());
      if (entered != kDone) return entered;
      Level& top = levels_.back();
      top.mode = mode;
      top.hasMtime = true;
      top.mtime = mtime;
      top.owner = ObjRef(OwnerOrNull(owner));
      return kDone;
    }
    Tcl_Obj* node = Lookup(nodes_, nodesSize_, key.get());
    bool special = link != nullptr || Lookup(targets_, targetsSize_, key.get()) != nullptr ||
                   (node != nullptr &&
                    (DictValue(node, "type") != nullptr || DictValue(node, "hardlink") != nullptr));
    bool sparse = node != nullptr && !special && DictValue(node, "sparse") != nullptr;
    Outcome entered = EnterFolders(common, names_.size() - 1);
    if (entered != kDone) return entered;
    if (special) return SpecialFile(words, size);
    Level& top = levels_.back();
    std::string name = Pakvol_FolderNative(words[2]);
    // In a folder this run made, the names are the walk's own, each once.
    struct stat st;
    if (!top.made && fstatat(top.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      return Problem(Tcl_NewStringObj("a directory of that name is in the way", -1),
                     Tcl_NewStringObj("NONE", -1));
    }
    Tcl_Size chunkCount = 0;
    Tcl_Obj** chunkWords = nullptr;
    if (Tcl_ListObjGetElements(interp_, words[5], &chunkCount, &chunkWords) != TCL_OK) {
      return kAbort;
    }
    chunks_.resize(static_cast<size_t>(chunkCount));
    for (Tcl_Size i = 0; i < chunkCount; i++) {
      if (Tcl_GetIntFromObj(interp_, chunkWords[i], &chunks_[i]) != TCL_OK) return kAbort;
    }
    Pakvol_ExtractFile file{};
    owner = OwnerOrNull(owner);
    if (owner != nullptr) {
      if (!Pakvol_ExtractOwnerIds(interp_, &ownerCache_, owner, &file.uid, &file.gid)) {
        return Problem(Tcl_DuplicateObj(Tcl_GetObjResult(interp_)), Tcl_NewStringObj("NONE", -1));
      }
      file.hasOwner = true;
    }
    std::string temp = NextTemp();
    if (top.shared == nullptr) {
      // Descriptors within the process's limit: the folders of queued files
      // wait for the oldest files to be done.
      while (Pakvol_ExtractDirsHeld() >= fdShare_ && !queue_.empty()) {
        if (!Report(Pakvol_ExtractPoolTake(pool_, 1, done_.data()))) return kAbort;
      }
      top.shared = Pakvol_ExtractDirHold(top.fd);
      if (top.shared == nullptr) {
        Tcl_SetErrno(errno);
        Tcl_SetObjResult(interp_, Tcl_ObjPrintf("couldn't hold folder \"%s\": %s",
                                                Tcl_GetString(top.path.get()),
                                                Tcl_PosixError(interp_)));
        return kAbort;
      }
    }
    file.dir = top.shared;
    file.dirFd = top.fd;
    file.temp = temp.c_str();
    file.name = name.c_str();
    file.chunks = chunks_.data();
    file.chunkWords = chunkCount - chunkCount % 3;
    file.size = size;
    file.sparse = sparse;
    file.mode = mode >= 0 ? (mode & keepBits_) : -1;
    file.mtime = mtime;
    int doneCount = 0;
    if (!Pakvol_ExtractPoolQueue(interp_, pool_, file, done_.data(), &doneCount)) return kAbort;
    Queued queued;
    queued.parts = ObjRef(Parts());
    queued.folderPath = top.path;
    queued.name = ObjRef(words[2]);
    queued.temp = temp;
    queued.chunks = ObjRef(words[5]);
    queued.size = size;
    queue_.push_back(queued);
    queuedCount_++;
    return Report(doneCount) ? kDone : kAbort;
  }

  // A file that is more than a plain one, written by WalkFile through a
  // folder handle on the open folder.
  Outcome SpecialFile(Tcl_Obj* const words[], Tcl_WideInt size) {
    Level& top = levels_.back();
    if (top.handle.get() == nullptr) {
      Tcl_Obj* handle = Pakvol_FolderHandleOn(interp_, top.fd);
      if (handle == nullptr) return kAbort;
      top.handle = ObjRef(handle);
    }
    Tcl_Obj* entry[6] = {Tcl_NewObj(), Parts(), words[1], words[3], words[4], words[5]};
    ObjRef path(EntryPath(top.path.get(), words[2]));
    if (!SyncTempCount()) return kAbort;
    ObjRef handle = top.handle;
    bool ok = CallBack("::pakvoltool::WalkFile",
                       {handle.get(), path.get(), Tcl_NewListObj(6, entry)});
    if (!ok) return kAbort;
    bool written = std::strcmp(Tcl_GetStringResult(interp_), "ok") == 0;
    Tcl_Obj* count = Tcl_GetVar2Ex(interp_, "::pakvoltool::tempCount", nullptr, TCL_GLOBAL_ONLY);
    if (count != nullptr) Tcl_GetWideIntFromObj(nullptr, count, &tempCount_);
    if (!written) return kRefuse;
    doneFiles_++;
    doneBytes_ += size;
    return kDone;
  }

  // Enters the folders of the first count names from the deepest open one
  // they lie below (common + 1 at most), leaving the others first, as
  // EnterFolders does: each is made when missing and must be a real
  // directory.
  Outcome EnterFolders(Tcl_Size common, size_t count) {
    size_t keep = std::min(levels_.size(), static_cast<size_t>(common >= 0 ? common + 1 : 1));
    if (!LeaveTo(keep)) return kAbort;
    for (size_t i = levels_.size() - 1; i < count; i++) {
      Level& top = levels_.back();
      Tcl_Obj* part = names_[i].get();
      std::string name = Pakvol_FolderNative(part);
      // Made, or there already: then it must be a real directory. (A name
      // that is there fails mkdir with EEXIST before any other reason.)
      bool made = mkdirat(top.fd, name.c_str(), 0777) == 0;
      struct stat st;
      if (!made) {
        int error = errno;
        if (error != EEXIST || fstatat(top.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return Failed("can't create directory", EntryPath(top.path.get(), part), error);
        }
      }
      if (!made && !S_ISDIR(st.st_mode)) {
        ObjRef path(EntryPath(top.path.get(), part));
        const char* type = S_ISREG(st.st_mode)    ? "file"
                           : S_ISLNK(st.st_mode)  ? "link"
                           : S_ISCHR(st.st_mode)  ? "characterSpecial"
                           : S_ISBLK(st.st_mode)  ? "blockSpecial"
                           : S_ISFIFO(st.st_mode) ? "fifo"
                           : S_ISSOCK(st.st_mode) ? "socket"
                                                  : "unknown";
        return Problem(Tcl_ObjPrintf("\"%s\" is a %s, not a directory", Tcl_GetString(path.get()),
                                     type),
                       Tcl_NewStringObj("NONE", -1));
      }
      int fd = openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        int error = errno;
        return Failed("couldn't enter", EntryPath(top.path.get(), part), error);
      }
      Level level;
      level.fd = fd;
      level.made = made;
      level.path = ObjRef(EntryPath(top.path.get(), part));
      levels_.push_back(level);
    }
    return kDone;
  }

  // Leaves the open folders down to the depth given. A folder that queued
  // files may still be written into is finished once they are done; the
  // folders are finished in the order they are left.
  bool LeaveTo(size_t depth) {
    while (levels_.size() > depth) {
      Level level = levels_.back();
      levels_.pop_back();
      // Its queued files hold its descriptor as long as they need it.
      if (level.shared != nullptr) Pakvol_ExtractDirRelease(level.shared);
      level.shared = nullptr;
      if (queuedCount_ > reportedCount_ || !deferred_.empty()) {
        level.queuedAt = queuedCount_;
        deferred_.push_back(level);
        // At most so many folders held open: the oldest is finished first.
        while (deferred_.size() > static_cast<size_t>(fdShare_)) {
          if (!Report(Pakvol_ExtractPoolTake(pool_, 1, done_.data()))) return false;
        }
        continue;
      }
      if (!Finish(&level)) return false;
    }
    return true;
  }

  // Gives a folder left its stored owner, mode and time through its own
  // descriptor, as FinishFolder does, and closes it.
  bool Finish(Level* level) {
    bool ok = true;
    if (level->owner.get() != nullptr) {
      uid_t uid = 0;
      gid_t gid = 0;
      Tcl_Obj* why = nullptr;
      if (!Pakvol_ExtractOwnerIds(interp_, &ownerCache_, level->owner.get(), &uid, &gid)) {
        why = Tcl_DuplicateObj(Tcl_GetObjResult(interp_));
      } else if (fchown(level->fd, uid, gid) != 0) {
        why = Tcl_NewStringObj(Tcl_ErrnoMsg(errno), -1);
      }
      if (why != nullptr) ok = CallBack("::pakvoltool::OwnerKept", {level->path.get(), why});
    }
    if (ok && level->mode >= 0 && fchmod(level->fd, static_cast<mode_t>(level->mode & keepBits_))) {
      int error = errno;
      const char* path = Tcl_GetString(level->path.get());
      Tcl_Obj* message =
          Tcl_ObjPrintf("extract: \"%s\": could not set permissions for file \"%s\": %s", path,
                        path, Tcl_ErrnoMsg(error));
      ok = CallBack("::pakvoltool::Warn", {message});
    }
    if (ok && level->hasMtime) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<time_t>(level->mtime);
      times[1].tv_nsec = 0;
      futimens(level->fd, times);
    }
    CloseLevel(level);
    return ok;
  }

  void CloseLevel(Level* level) {
    if (level->handle.get() != nullptr) {
      Tcl_DeleteCommand(interp_, Tcl_GetString(level->handle.get()));
      level->handle = ObjRef();
    }
    if (level->shared != nullptr) Pakvol_ExtractDirRelease(level->shared);
    level->shared = nullptr;
    if (level->fd >= 0) close(level->fd);
    level->fd = -1;
  }

  // Takes the outcomes of the files the writers finished (with wait: of
  // all) and reports them.
  bool Drain(bool wait) {
    do {
      int count = Pakvol_ExtractPoolTake(pool_, wait ? INT_MAX : 0, done_.data());
      if (!Report(count)) return false;
    } while (wait && !queue_.empty());
    return true;
  }

  // Reports the first count outcomes of done_, of the oldest queued files,
  // as PoolResults does, and finishes the folders left that no queued file
  // is written into any more.
  bool Report(int count) {
    for (int i = 0; i < count; i++) {
      Queued queued = queue_.front();
      queue_.pop_front();
      reportedCount_++;
      const Pakvol_ExtractDone& done = done_[i];
      if (done.ownerError != 0) {
        Tcl_Obj* why = Tcl_NewStringObj(Tcl_ErrnoMsg(done.ownerError), -1);
        if (!CallBack("::pakvoltool::WalkOwnerKept", {queued.parts.get(), why})) return false;
      }
      const char* step = Pakvol_ExtractStepName(done.step);
      if (std::strcmp(step, "ok") == 0) {
        doneFiles_++;
        doneBytes_ += queued.size;
        continue;
      }
      if (std::strcmp(step, "skipped") == 0) continue;
      bool shown = std::strcmp(step, "read") != 0;
      Tcl_SetErrno(done.error);
      Tcl_Obj* code = Tcl_NewStringObj(shown ? Tcl_ErrnoId() : "", -1);
      Tcl_Obj* reason = Tcl_NewStringObj(shown ? Tcl_ErrnoMsg(done.error) : "", -1);
      Tcl_Obj* path = EntryPath(queued.folderPath.get(), queued.name.get());
      Tcl_Obj* temp =
          Tcl_NewStringObj(queued.temp.data(), static_cast<Tcl_Size>(queued.temp.size()));
      if (!CallBack("::pakvoltool::PoolProblem",
                    {queued.parts.get(), path, temp, queued.chunks.get(),
                     Tcl_NewStringObj(step, -1), code, reason})) {
        return false;
      }
    }
    while (!deferred_.empty() && deferred_.front().queuedAt <= reportedCount_) {
      Level level = deferred_.front();
      deferred_.pop_front();
      if (!Finish(&level)) return false;
    }
    return true;
  }

  // An entry's problem with the system's error, reported as FolderFail
  // words it: "what "path": reason".
  Outcome Failed(const char* what, Tcl_Obj* path, int error) {
    ObjRef held(path);
    return Problem(Tcl_ObjPrintf("%s \"%s\": %s", what, Tcl_GetString(path), Tcl_ErrnoMsg(error)),
                   PosixCode(error));
  }

  Outcome Problem(Tcl_Obj* message, Tcl_Obj* code) {
    return CallBack("::pakvoltool::WalkProblem", {Parts(), message, code}) ? kRefuse : kAbort;
  }

  // Runs the procedure with the words given (new or borrowed objects);
  // false when it fails.
  bool CallBack(const char* command, std::initializer_list<Tcl_Obj*> args) {
    Tcl_Obj* words[8];
    int n = 0;
    words[n++] = Tcl_NewStringObj(command, -1);
    for (Tcl_Obj* arg : args) words[n++] = arg;
    for (int i = 0; i < n; i++) Tcl_IncrRefCount(words[i]);
    int code = Tcl_EvalObjv(interp_, n, words, TCL_EVAL_GLOBAL);
    for (int i = 0; i < n; i++) Tcl_DecrRefCount(words[i]);
    return code == TCL_OK;
  }

  // The files and bytes done so far, to WalkProgress: at most ten times a
  // second, and with last always.
  bool ShowProgress(bool last) {
    if (!progress_ && !last) return true;
    Tcl_Time now;
    Tcl_GetTime(&now);
    Tcl_WideInt ms = static_cast<Tcl_WideInt>(now.sec) * 1000 + now.usec / 1000;
    if (!last && ms - lastShown_ < 100) return true;
    lastShown_ = ms;
    return CallBack("::pakvoltool::WalkProgress", {Tcl_NewWideIntObj(doneFiles_),
                                                   Tcl_NewWideIntObj(doneBytes_),
                                                   last ? Tcl_NewObj() : Parts()});
  }

  // The names of the entry at hand, as a new list.
  Tcl_Obj* Parts() {
    Tcl_Obj* parts = Tcl_NewListObj(0, nullptr);
    for (const ObjRef& name : names_) Tcl_ListObjAppendElement(nullptr, parts, name.get());
    return parts;
  }

  // path joined with name as Join does (a name starting with ~ as ./~...).
  static Tcl_Obj* EntryPath(Tcl_Obj* path, Tcl_Obj* name) {
    Tcl_Obj* native = name;
    if (Tcl_GetString(name)[0] == '~') native = Tcl_ObjPrintf("./%s", Tcl_GetString(name));
    ObjRef held(native);
    return Tcl_FSJoinToPath(path, 1, &native);
  }

  static Tcl_Obj* Lookup(Tcl_Obj* dict, Tcl_Size size, Tcl_Obj* key) {
    if (size == 0) return nullptr;
    Tcl_Obj* value = nullptr;
    if (Tcl_DictObjGet(nullptr, dict, key, &value) != TCL_OK) return nullptr;
    return value;
  }

  static Tcl_Obj* DictValue(Tcl_Obj* dict, const char* key) {
    ObjRef word(Tcl_NewStringObj(key, -1));
    Tcl_Obj* value = nullptr;
    if (Tcl_DictObjGet(nullptr, dict, word.get(), &value) != TCL_OK) return nullptr;
    return value;
  }

  // An owner given only when it is a list of words: {} is none.
  static Tcl_Obj* OwnerOrNull(Tcl_Obj* owner) {
    Tcl_Size n = 0;
    if (owner == nullptr || Tcl_ListObjLength(nullptr, owner, &n) != TCL_OK || n == 0) {
      return nullptr;
    }
    return owner;
  }

  // The next name of TempName: .pakvol-extract-PID-N, from the same count.
  std::string NextTemp() {
    return ".pakvol-extract-" + std::to_string(static_cast<long>(getpid())) + "-" +
           std::to_string(static_cast<long long>(++tempCount_));
  }

  bool SyncTempCount() {
    return Tcl_SetVar2Ex(interp_, "::pakvoltool::tempCount", nullptr,
                         Tcl_NewWideIntObj(tempCount_), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) !=
           nullptr;
  }

  Tcl_Interp* interp_;
  ExtractPool* pool_;
  Tcl_Obj* attrs_ = nullptr;
  Tcl_Obj* owners_ = nullptr;
  Tcl_Obj* nodes_ = nullptr;
  Tcl_Obj* targets_ = nullptr;
  Tcl_Size attrsSize_ = 0;
  Tcl_Size ownersSize_ = 0;
  Tcl_Size nodesSize_ = 0;
  Tcl_Size targetsSize_ = 0;
  bool sameOwner_ = false;
  int keepBits_ = 01777;
  bool progress_ = false;
  int fdShare_ = 256;
  Tcl_WideInt lastShown_ = 0;
  Tcl_WideInt tempCount_ = 0;
  Tcl_WideInt doneFiles_ = 0;
  Tcl_WideInt doneBytes_ = 0;
  Tcl_WideUInt queuedCount_ = 0;
  Tcl_WideUInt reportedCount_ = 0;
  WalkVector<ObjRef> names_;
  WalkVector<Level> levels_;
  WalkDeque<Level> deferred_;
  WalkDeque<Queued> queue_;
  WalkVector<Pakvol_ExtractDone> done_;
  WalkVector<int> chunks_;
  Pakvol_ExtractOwnerCache ownerCache_;
  std::string key_;
};

int ExtractWalkCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 12) {
    Tcl_WrongNumArgs(interp, 1, objv,
                     "pool folder dir walk attrs owners nodes targets sameOwner keepSetId "
                     "progress");
    return TCL_ERROR;
  }
  ExtractPool* pool = Pakvol_ExtractPoolGet(interp, objv[1]);
  if (pool == nullptr) return TCL_ERROR;
  // The walk and the dicts are held for the run: a call back may replace
  // the variables that hold them.
  ObjRef held[5] = {ObjRef(objv[4]), ObjRef(objv[5]), ObjRef(objv[6]), ObjRef(objv[7]),
                    ObjRef(objv[8])};
  Walker* walker = static_cast<Walker*>(PakvolAlloc(sizeof(Walker)));
  new (walker) Walker(interp, pool);
  int code = walker->Setup(objv) ? walker->Run(objv[4]) : TCL_ERROR;
  walker->~Walker();
  PakvolFree(walker);
  return code;
}

}  // namespace

extern "C" {

int Pakvol_InitExtractWalkCmd(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "::pakvol::extractwalk", ExtractWalkCmd, nullptr, nullptr);
  return TCL_OK;
}

}  // extern "C"

#else  // _WIN32

extern "C" {

int Pakvol_InitExtractWalkCmd(Tcl_Interp*) { return TCL_OK; }

}  // extern "C"

#endif  // _WIN32
