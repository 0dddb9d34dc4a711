// ::pakvol::lock, its handles, and the words for a refused open.

#include "lockCmd.h"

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

int PakvolLockHandleCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  static const char* const kSubcommands[] = {"release", nullptr};
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "option ?args?");
    return TCL_ERROR;
  }
  int which = 0;
  if (Tcl_GetIndexFromObj(interp, objv[1], kSubcommands, "command", 0, &which) != TCL_OK) {
    return TCL_ERROR;
  }
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 2, objv, "");
    return TCL_ERROR;
  }
  // The deletion callback releases the lock.
  Tcl_DeleteCommand(interp, Tcl_GetString(objv[0]));
  Tcl_ResetResult(interp);
  return TCL_OK;
}

void PakvolLockDeleteProc(ClientData clientData) {
  PakvolLockHandle* lock = static_cast<PakvolLockHandle*>(clientData);
  Tcl_Close(nullptr, lock->channel);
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
