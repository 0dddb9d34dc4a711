// ::pakvol::lock, its handles, and the words for a refused open.

#include "lockCmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "journal.h"
#include "pages.h"

namespace {

// Numbers the lock handles of the process; never reset.
PakvolHandleCounter lockCounter;

struct PakvolLockHandle {
  Tcl_Channel channel;  // holds the lock; closing it releases the lock
  Tcl_Obj* path;        // the locked path, one reference
  int scratchSlot;      // the registered scratch file (lock.h), or -1
  // When the path named no file, the lock is held on this file beside it
  // (one reference), made and removed by the lock; NULL otherwise.
  Tcl_Obj* lockFile;
  int lockFileSlot;  // that file, removed by a signal, or -1
  // The file that a replace found at the missing path, made there
  // meanwhile, and locked before it was replaced; NULL otherwise.
  Tcl_Channel found;
};

// The sentence that says why `fileName` cannot be opened, as a new object.
Tcl_Obj* PakvolOpenFailureText(Tcl_Obj* fileName, const PakvolOpenStatus& status) {
  const char* name = Tcl_GetString(fileName);
  switch (status.failure) {
    case kOpenLocked: return Tcl_ObjPrintf("\"%s\" is being written by another process", name);
    case kOpenBusy:
      return Tcl_ObjPrintf(
          "\"%s\" is being written by another process: its last committed state cannot be read",
          name);
    case kOpenJournal:
      return Tcl_ObjPrintf("the rollback journal of \"%s\" is not applied: %s", name,
                           status.detail != nullptr ? status.detail : "it fails its checks");
    default:
      return Tcl_ObjPrintf("couldn't open \"%s\": %s", name, Tcl_ErrnoMsg(status.posixError));
  }
}

// Gives the file open on fd the owner, group and permission bits of the
// file described by st, as far as this process may: root keeps all three;
// another user keeps the group when it belongs to it, and the file is then
// its own. A set-user-ID or set-group-ID bit goes with an owner or group
// that is not kept, so that no one's rights are lent to another. False, with
// errno set, when the permission bits cannot be set.
bool PakvolKeepAttributes(int fd, const struct stat& st) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
      fchown(fd, st.st_uid, st.st_gid) != 0 && now.st_gid != st.st_gid) {
    // Not root: the group alone, which fails for a group the user is not in.
    int groupKept = fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    (void)groupKept;  // nothing more can be kept; the set-ID bits follow what was
  }
  mode_t mode = st.st_mode & 07777;
  if (fstat(fd, &now) != 0) return false;
  if (now.st_uid != st.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
  if (now.st_gid != st.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
  return fchmod(fd, mode) == 0;
}

// The lock that a replace takes on a file found at a path that named none
// when the lock was taken; false with the reason in *status.
bool PakvolLockFound(PakvolLockHandle* lock, PakvolOpenStatus* status) {
  lock->found = PakvolOpenLocked(lock->path, "RDWR", 0, status);
  if (lock->found == nullptr && status->failure == kOpenFailed && status->posixError == EACCES) {
    *status = PakvolOpenStatus();
    lock->found = PakvolOpenLocked(lock->path, "r", 0, status);
  }
  return lock->found != nullptr;
}

int PakvolReplaceFail(Tcl_Interp* interp, PakvolLockHandle* lock, Tcl_Obj* file, const char* why) {
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't replace \"%s\" by \"%s\": %s",
                                         Tcl_GetString(lock->path), Tcl_GetString(file), why));
  return TCL_ERROR;
}

int PakvolLockSyncFolder(Tcl_Interp* interp, PakvolLockHandle* lock) {
  if (!PakvolSyncFolderOf(lock->path)) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't sync the folder of \"%s\": %s",
                                           Tcl_GetString(lock->path), Tcl_ErrnoMsg(errno)));
    return TCL_ERROR;
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}

// $lock replace FILE: FILE, synced and given the owner, group and
// permission bits of the locked file, is renamed over the locked path, and
// the folder is synced. A locked file with other hard links is not
// replaced: the rename would leave them on the old file. For a path that
// named no file at the lock, FILE takes its place only if it still names
// none (so that no file made there meanwhile, by a writer that locked it, is
// lost); a file found there is locked and then replaced as above.
int PakvolLockReplace(Tcl_Interp* interp, PakvolLockHandle* lock, Tcl_Obj* file) {
  Tcl_Channel replacement = Tcl_FSOpenFileChannel(interp, file, "r", 0);
  if (replacement == nullptr) return TCL_ERROR;
  // Closes the replacement's channel on every way out.
  struct Closer {
    Tcl_Channel channel;
    ~Closer() { Tcl_Close(nullptr, channel); }
  } closer = {replacement};
  int fd = PakvolChannelFd(replacement);
  int slots[2] = {lock->scratchSlot, lock->lockFileSlot};
  if (lock->lockFile != nullptr && lock->found == nullptr) {
    if (!PakvolSyncFd(fd)) return PakvolReplaceFail(interp, lock, file, Tcl_ErrnoMsg(errno));
    if (PakvolRenameForgetting(file, lock->path, slots, 2, true) == TCL_OK) {
      lock->scratchSlot = lock->lockFileSlot = -1;
      return PakvolLockSyncFolder(interp, lock);
    }
    int error = Tcl_GetErrno();
    if (error != EEXIST) return PakvolReplaceFail(interp, lock, file, Tcl_ErrnoMsg(error));
    PakvolOpenStatus status;
    if (!PakvolLockFound(lock, &status)) {
      ObjRef why(PakvolOpenFailureText(lock->path, status));
      return PakvolReplaceFail(interp, lock, file, Tcl_GetString(why.get()));
    }
  }
  int lockedFd = PakvolChannelFd(lock->found != nullptr ? lock->found : lock->channel);
  struct stat locked;
  if (fd >= 0 && lockedFd >= 0 && fstat(lockedFd, &locked) == 0) {
    if (locked.st_nlink > 1) {
      ObjRef why(Tcl_ObjPrintf("it has %ld hard links, which the rename would break",
                               static_cast<long>(locked.st_nlink)));
      return PakvolReplaceFail(interp, lock, file, Tcl_GetString(why.get()));
    }
    if (!PakvolKeepAttributes(fd, locked)) {
      return PakvolReplaceFail(interp, lock, file, Tcl_ErrnoMsg(errno));
    }
  }
  if (!PakvolSyncFd(fd)) return PakvolReplaceFail(interp, lock, file, Tcl_ErrnoMsg(errno));
  if (PakvolRenameForgetting(file, lock->path, slots, 2) != TCL_OK) {
    return PakvolReplaceFail(interp, lock, file, Tcl_ErrnoMsg(Tcl_GetErrno()));
  }
  lock->scratchSlot = lock->lockFileSlot = -1;
  return PakvolLockSyncFolder(interp, lock);
}

// $lock scratch FILE: FILE (and its journal) go if a signal ends the process
// while the lock is held.
int PakvolLockScratch(Tcl_Interp* interp, PakvolLockHandle* lock, Tcl_Obj* file) {
  const char* native = static_cast<const char*>(Tcl_FSGetNativePath(file));
  if (native != nullptr) {
    PakvolScratchForget(lock->scratchSlot);
    lock->scratchSlot = PakvolScratchRegister(native);
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}

int PakvolLockHandleCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                        Tcl_Obj* const objv[]) {
  static const PakvolFixedSubcommand kSubcommands[] = {{"release", "", 0},
                                                       {"replace", "fileName", 1},
                                                       {"scratch", "fileName", 1},
                                                       {nullptr, nullptr, 0}};
  int which = 0;
  if (PakvolFixedSubcommandLookup(interp, objc, objv, kSubcommands, &which) != TCL_OK) {
    return TCL_ERROR;
  }
  PakvolLockHandle* lock = static_cast<PakvolLockHandle*>(clientData);
  if (which == 1) return PakvolLockReplace(interp, lock, objv[2]);
  if (which == 2) return PakvolLockScratch(interp, lock, objv[2]);
  // The deletion callback releases the lock.
  Tcl_DeleteCommand(interp, Tcl_GetString(objv[0]));
  Tcl_ResetResult(interp);
  return TCL_OK;
}

// Removes the lock file, when it still is the one locked, while the lock is
// held: whoever opened it meanwhile finds the path gone once it gets the
// lock, and opens again (lock.h).
void PakvolRemoveLockFile(PakvolLockHandle* lock) {
  const char* native = static_cast<const char*>(Tcl_FSGetNativePath(lock->lockFile));
  int fd = PakvolChannelFd(lock->channel);
  struct stat byPath, byFd;
  if (native != nullptr && fd >= 0 && stat(native, &byPath) == 0 && fstat(fd, &byFd) == 0 &&
      byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino) {
    unlink(native);
  }
}

void PakvolLockDeleteProc(ClientData clientData) {
  PakvolLockHandle* lock = static_cast<PakvolLockHandle*>(clientData);
  PakvolScratchForget(lock->scratchSlot);
  PakvolScratchForget(lock->lockFileSlot);
  if (lock->lockFile != nullptr) PakvolRemoveLockFile(lock);
  if (lock->found != nullptr) Tcl_Close(nullptr, lock->found);
  Tcl_Close(nullptr, lock->channel);
  PakvolObjAssign(&lock->path, nullptr);
  PakvolObjAssign(&lock->lockFile, nullptr);
  PakvolFree(lock);
}

int PakvolLockFail(Tcl_Interp* interp, Tcl_Obj* fileName, const PakvolOpenStatus& status) {
  Tcl_SetObjResult(interp, PakvolOpenFailureText(fileName, status));
  PakvolSetOpenErrorCode(interp, fileName, status);
  return TCL_ERROR;
}

// The file beside path that holds the lock of a path naming no file:
// .NAME.pakvol-lock in the same folder, as a new object.
Tcl_Obj* PakvolLockFileName(Tcl_Obj* path) {
  Tcl_Size length = 0;
  const char* text = Tcl_GetStringFromObj(path, &length);
  const char* slash = std::strrchr(text, '/');
  int folder = slash != nullptr ? static_cast<int>(slash - text) + 1 : 0;
  return Tcl_ObjPrintf("%.*s.%s.pakvol-lock", folder, text, text + folder);
}

// Opens and locks the file at path, which exists: read-write, or read-only
// when it may not be written (a rename can still replace it, and a lock
// needs only an open descriptor). NULL with the reason in *status.
Tcl_Channel PakvolLockExisting(Tcl_Obj* path, PakvolOpenStatus* status) {
  Tcl_Channel channel = PakvolOpenLocked(path, "RDWR", 0, status);
  if (channel == nullptr && status->failure == kOpenFailed && status->posixError == EACCES) {
    *status = PakvolOpenStatus();
    channel = PakvolOpenLocked(path, "r", 0, status);
  }
  return channel;
}

// Each time the path turns from missing to existing (or back) while it is
// locked, the lock starts again; a path that changes this often is given up.
const int kMaxLockAttempts = 16;

int PakvolLockCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "fileName");
    return TCL_ERROR;
  }
  Tcl_Obj* fileName = objv[1];
  // Normalized, so that a later change of the working folder renames
  // nothing else.
  Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(nullptr, fileName);
  ObjRef path(normalized != nullptr ? normalized : fileName);
  ObjRef lockFile;
  PakvolOpenStatus status;
  Tcl_Channel channel = nullptr;
  for (int attempt = 0; channel == nullptr && attempt < kMaxLockAttempts; attempt++) {
    status = PakvolOpenStatus();
    if (Tcl_FSAccess(path.get(), F_OK) == 0) {
      lockFile = ObjRef();
      channel = PakvolLockExisting(path.get(), &status);
      // Gone between the check and the open: locked as a missing file.
      if (channel == nullptr && status.failure == kOpenFailed && status.posixError == ENOENT) {
        continue;
      }
      break;
    }
    // A missing file is not made: a killed locker would leave it empty
    // where the archive should be. Lockers of the missing file meet at the
    // lock file instead, and replace makes the path appear.
    lockFile = ObjRef(PakvolLockFileName(path.get()));
    channel = PakvolOpenLocked(lockFile.get(), "RDWR CREAT", 0600, &status);
    if (channel != nullptr && Tcl_FSAccess(path.get(), F_OK) == 0) {
      // Made meanwhile: its own lock is the one to take.
      const char* native = static_cast<const char*>(Tcl_FSGetNativePath(lockFile.get()));
      if (native != nullptr) unlink(native);
      Tcl_Close(nullptr, channel);
      channel = nullptr;
      if (attempt + 1 == kMaxLockAttempts) status.Set(kOpenLocked);
      continue;
    }
    break;
  }
  if (channel == nullptr) {
    if (status.failure == kOpenFailed) status.Set(kOpenIO, status.posixError);
    return PakvolLockFail(interp, fileName, status);
  }
  if (lockFile.get() == nullptr &&
      (Tcl_SetChannelOption(nullptr, channel, "-translation", "binary") != TCL_OK ||
       !PakvolJournalRecover(channel, fileName, PakvolDefaultSignature(), &status))) {
    Tcl_Close(nullptr, channel);
    return PakvolLockFail(interp, fileName, status);
  }
  PakvolLockHandle* lock = static_cast<PakvolLockHandle*>(PakvolAlloc(sizeof(PakvolLockHandle)));
  lock->channel = channel;
  lock->path = nullptr;
  PakvolObjAssign(&lock->path, path.get());
  lock->scratchSlot = -1;
  lock->lockFile = nullptr;
  PakvolObjAssign(&lock->lockFile, lockFile.get());
  lock->lockFileSlot = -1;
  lock->found = nullptr;
  // The lock file goes if a signal ends the process.
  const char* native = lockFile.get() != nullptr
                           ? static_cast<const char*>(Tcl_FSGetNativePath(lockFile.get()))
                           : nullptr;
  if (native != nullptr) lock->lockFileSlot = PakvolScratchRegister(native);
  char name[64];
  std::snprintf(name, sizeof(name), "::pakvol::lockhandle%d", lockCounter.Next());
  Tcl_CreateObjCommand(interp, name, PakvolLockHandleCmd, lock, PakvolLockDeleteProc);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
  return TCL_OK;
}

}  // namespace

void PakvolSetOpenErrorCode(Tcl_Interp* interp, Tcl_Obj* fileName, const PakvolOpenStatus& status) {
  static const char* const kCodes[] = {nullptr, nullptr, "LOCKED", "BUSY", "JOURNAL", "IO"};
  const char* code = kCodes[status.failure];
  if (code == nullptr) return;
  ObjRef text(PakvolOpenFailureText(fileName, status));
  if (status.failure == kOpenIO) {
    Tcl_SetErrno(status.posixError);
    Tcl_SetErrorCode(interp, "PAKVOL", code, Tcl_ErrnoId(), Tcl_ErrnoMsg(status.posixError),
                     static_cast<char*>(nullptr));
    return;
  }
  Tcl_SetErrorCode(interp, "PAKVOL", code, Tcl_GetString(text.get()), static_cast<char*>(nullptr));
}

extern "C" {

int Pakvol_InitLockCmd(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "::pakvol::lock", PakvolLockCmd, nullptr, nullptr);
  return TCL_OK;
}

}  // extern "C"
