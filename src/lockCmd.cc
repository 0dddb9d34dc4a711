// ::pakvol::lock, its handles, and the words for a refused open.

#include "lockCmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common.h"
#include "journal.h"
#include "pages.h"

namespace {

// Numbers the lock handles of the process; never reset.
int lockCounter = 0;

struct PakvolLockHandle {
  Tcl_Channel channel;  // holds the lock; closing it releases the lock
  Tcl_Obj* path;        // the locked path, one reference
  int scratchSlot;      // the registered scratch file (lock.h), or -1
  bool created;         // the file was missing and made by the lock
  int createdSlot;      // that file, removed by a signal until replaced, or -1
};

// The sentence that says why `fileName` cannot be opened, as a new object.
Tcl_Obj* PakvolOpenFailureText(Tcl_Obj* fileName, const PakvolOpenStatus& status) {
  const char* name = Tcl_GetString(fileName);
  switch (status.failure) {
    case kOpenLocked:
      return Tcl_ObjPrintf("\"%s\" is being written by another process", name);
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

// $lock replace FILE: FILE, synced and given the locked file's permission
// bits (unless the lock made that file), is renamed over the locked path,
// and the folder is synced.
int PakvolLockReplace(Tcl_Interp* interp, PakvolLockHandle* lock, Tcl_Obj* file) {
  Tcl_Channel replacement = Tcl_FSOpenFileChannel(interp, file, "r", 0);
  if (replacement == nullptr) return TCL_ERROR;
  int fd = PakvolChannelFd(replacement);
  int lockedFd = PakvolChannelFd(lock->channel);
  struct stat locked;
  bool ok = true;
  if (!lock->created && fd >= 0 && lockedFd >= 0 && fstat(lockedFd, &locked) == 0) {
    ok = fchmod(fd, locked.st_mode & 07777) == 0;
  }
  if (ok) ok = PakvolSyncFd(fd);
  int error = errno;
  Tcl_Close(nullptr, replacement);
  int slots[2] = {lock->scratchSlot, lock->createdSlot};
  if (!ok || PakvolRenameForgetting(file, lock->path, slots, 2) != TCL_OK) {
    if (ok) error = Tcl_GetErrno();
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't replace \"%s\" by \"%s\": %s",
                                           Tcl_GetString(lock->path), Tcl_GetString(file),
                                           Tcl_ErrnoMsg(error)));
    return TCL_ERROR;
  }
  lock->scratchSlot = lock->createdSlot = -1;
  if (!PakvolSyncFolderOf(lock->path)) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't sync the folder of \"%s\": %s",
                                           Tcl_GetString(lock->path), Tcl_ErrnoMsg(errno)));
    return TCL_ERROR;
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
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
  static const PakvolFixedSubcommand kSubcommands[] = {
      {"release", "", 0}, {"replace", "fileName", 1}, {"scratch", "fileName", 1}, {nullptr, nullptr, 0}};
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

void PakvolLockDeleteProc(ClientData clientData) {
  PakvolLockHandle* lock = static_cast<PakvolLockHandle*>(clientData);
  PakvolScratchForget(lock->scratchSlot);
  PakvolScratchForget(lock->createdSlot);
  Tcl_Close(nullptr, lock->channel);
  PakvolObjAssign(&lock->path, nullptr);
  PakvolFree(lock);
}

int PakvolLockFail(Tcl_Interp* interp, Tcl_Obj* fileName, const PakvolOpenStatus& status) {
  Tcl_SetObjResult(interp, PakvolOpenFailureText(fileName, status));
  PakvolSetOpenErrorCode(interp, fileName, status);
  return TCL_ERROR;
}

int PakvolLockCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "fileName");
    return TCL_ERROR;
  }
  Tcl_Obj* fileName = objv[1];
  PakvolOpenStatus status;
  bool existed = Tcl_FSAccess(fileName, F_OK) == 0;
  Tcl_Channel channel = PakvolOpenLocked(fileName, "RDWR CREAT", 0666, &status);
  if (channel == nullptr && status.failure == kOpenFailed && status.posixError == EACCES) {
    // A file we may not write can still be replaced by a rename; a lock
    // needs only an open descriptor.
    status = PakvolOpenStatus();
    channel = PakvolOpenLocked(fileName, "r", 0, &status);
  }
  if (channel == nullptr) {
    if (status.failure == kOpenFailed) status.Set(kOpenIO, status.posixError);
    return PakvolLockFail(interp, fileName, status);
  }
  if (Tcl_SetChannelOption(nullptr, channel, "-translation", "binary") != TCL_OK ||
      !PakvolJournalRecover(channel, fileName, PakvolDefaultSignature(), &status)) {
    Tcl_Close(nullptr, channel);
    return PakvolLockFail(interp, fileName, status);
  }
  PakvolLockHandle* lock = static_cast<PakvolLockHandle*>(PakvolAlloc(sizeof(PakvolLockHandle)));
  lock->channel = channel;
  lock->path = nullptr;
  // Normalized, so that a later change of the working folder renames
  // nothing else.
  Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(nullptr, fileName);
  PakvolObjAssign(&lock->path, normalized != nullptr ? normalized : fileName);
  lock->scratchSlot = -1;
  lock->created = !existed;
  lock->createdSlot = -1;
  // A file made only to be locked goes again if a signal ends the process
  // before something replaces it.
  const char* native = static_cast<const char*>(Tcl_FSGetNativePath(lock->path));
  if (lock->created && native != nullptr) lock->createdSlot = PakvolScratchRegister(native);
  char name[64];
  std::snprintf(name, sizeof(name), "::pakvol::lockhandle%d", ++lockCounter);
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
