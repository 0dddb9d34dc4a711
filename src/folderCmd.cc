// ::pakvol::folder and its handles (folderCmd.h).

#include "folderCmd.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "lock.h"

namespace {

// Numbers the folder handles of the process; never reset.
PakvolHandleCounter folderCounter;

struct PakvolFolder {
  int fd;  // the open folder, or -1 once closed
};

// A name in the system's encoding, for the length of one call.
class NativeName {
 public:
  explicit NativeName(Tcl_Obj* name) {
    Tcl_DStringInit(&ds_);
    Tcl_Size length = 0;
    const char* utf = Tcl_GetStringFromObj(name, &length);
    Tcl_UtfToExternalDString(nullptr, utf, length, &ds_);
  }
  NativeName(const NativeName&) = delete;
  NativeName& operator=(const NativeName&) = delete;
  ~NativeName() { Tcl_DStringFree(&ds_); }
  const char* get() { return Tcl_DStringValue(&ds_); }

 private:
  Tcl_DString ds_;
};

// Leaves "couldn't VERB "NAME": message" and POSIX ENAME message for the
// current errno.
int PakvolFolderFail(Tcl_Interp* interp, const char* verb, Tcl_Obj* name) {
  int error = errno;
  Tcl_SetErrno(error);
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't %s \"%s\": %s", verb, Tcl_GetString(name),
                                         Tcl_PosixError(interp)));
  return TCL_ERROR;
}

int PakvolFolderHandleCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]);
void PakvolFolderDeleteProc(ClientData clientData);

// A new handle command on fd, its name left as the result.
int PakvolFolderMake(Tcl_Interp* interp, int fd) {
  PakvolFolder* folder = static_cast<PakvolFolder*>(PakvolAlloc(sizeof(PakvolFolder)));
  folder->fd = fd;
  char name[64];
  std::snprintf(name, sizeof(name), "::pakvol::folderhandle%d", folderCounter.Next());
  Tcl_CreateObjCommand(interp, name, PakvolFolderHandleCmd, folder, PakvolFolderDeleteProc);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
  return TCL_OK;
}

const char* PakvolFileType(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "link";
  if (S_ISCHR(mode)) return "characterSpecial";
  if (S_ISBLK(mode)) return "blockSpecial";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  return "unknown";
}

int PakvolFolderLstat(Tcl_Interp* interp, int fd, Tcl_Obj* name) {
  NativeName native(name);
  struct stat st;
  if (fstatat(fd, native.get(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return PakvolFolderFail(interp, "stat", name);
  }
  Tcl_Obj* result = Tcl_NewObj();
  Tcl_DictObjPut(nullptr, result, Tcl_NewStringObj("type", -1),
                 Tcl_NewStringObj(PakvolFileType(st.st_mode), -1));
  Tcl_DictObjPut(nullptr, result, Tcl_NewStringObj("mode", -1),
                 Tcl_NewIntObj(static_cast<int>(st.st_mode & 07777)));
  Tcl_DictObjPut(nullptr, result, Tcl_NewStringObj("size", -1),
                 Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(st.st_size)));
  Tcl_DictObjPut(nullptr, result, Tcl_NewStringObj("mtime", -1),
                 Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(st.st_mtime)));
  Tcl_SetObjResult(interp, result);
  return TCL_OK;
}

int PakvolFolderCreate(Tcl_Interp* interp, int fd, Tcl_Obj* name) {
  NativeName native(name);
  int file = openat(fd, native.get(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file < 0) return PakvolFolderFail(interp, "open", name);
  Tcl_Channel channel = Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(file)), TCL_WRITABLE);
  if (channel == nullptr) {
    close(file);
    return PakvolFolderFail(interp, "open", name);
  }
  Tcl_RegisterChannel(interp, channel);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_GetChannelName(channel), -1));
  return TCL_OK;
}

// A permission value of chmod and setmode: 0 to 0o7777.
int PakvolFolderMode(Tcl_Interp* interp, Tcl_Obj* word, int* mode) {
  if (Tcl_GetIntFromObj(interp, word, mode) != TCL_OK) return TCL_ERROR;
  if (*mode < 0 || *mode > 07777) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad mode \"%s\": must be 0 to 0o7777",
                                           Tcl_GetString(word)));
    return TCL_ERROR;
  }
  return TCL_OK;
}

// setmode and settime: the permission bits or the modification time of
// target, "." for the open folder itself or the channel of a file (as
// create returns), set through its descriptor, so that no name is looked
// up again: a folder or file swapped for a link since it was made is not
// followed. A channel is flushed first, so that no later write changes the
// time.
int PakvolFolderSetAttr(Tcl_Interp* interp, int folderFd, bool isMode, Tcl_Obj* target,
                        Tcl_Obj* value) {
  int mode = 0;
  Tcl_WideInt mtime = 0;
  if (isMode ? PakvolFolderMode(interp, value, &mode) != TCL_OK
             : Tcl_GetWideIntFromObj(interp, value, &mtime) != TCL_OK) {
    return TCL_ERROR;
  }
  int fd = folderFd;
  if (std::strcmp(Tcl_GetString(target), ".") != 0) {
    int channelMode = 0;
    Tcl_Channel channel = Tcl_GetChannel(interp, Tcl_GetString(target), &channelMode);
    if (channel == nullptr) return TCL_ERROR;
    fd = PakvolChannelFd(channel);
    if (fd < 0) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("channel \"%s\" has no file descriptor",
                                             Tcl_GetString(target)));
      return TCL_ERROR;
    }
    if (Tcl_Flush(channel) != TCL_OK) return PakvolFolderFail(interp, "write", target);
  }
  int rc;
  if (isMode) {
    rc = fchmod(fd, static_cast<mode_t>(mode));
  } else {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(mtime);
    times[1].tv_nsec = 0;
    rc = futimens(fd, times);
  }
  if (rc != 0) {
    return PakvolFolderFail(interp, isMode ? "set permissions of" : "set modification time of",
                            target);
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}

int PakvolFolderHandleCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]) {
  enum {
    kChmod, kClose, kCreate, kDelete, kEnter, kLstat, kMkdir, kRename, kSetmode, kSettime,
    kSymlink, kUtime
  };
  static const PakvolFixedSubcommand kSubcommands[] = {
      {"chmod", "name mode", 2},      {"close", "", 0},
      {"create", "name", 1},          {"delete", "name", 1},
      {"enter", "name", 1},           {"lstat", "name", 1},
      {"mkdir", "name", 1},           {"rename", "from to", 2},
      {"setmode", "target mode", 2},  {"settime", "target mtime", 2},
      {"symlink", "target name", 2},  {"utime", "name mtime", 2},
      {nullptr, nullptr, 0}};
  int which = 0;
  if (PakvolFixedSubcommandLookup(interp, objc, objv, kSubcommands, &which) != TCL_OK) {
    return TCL_ERROR;
  }
  int fd = static_cast<PakvolFolder*>(clientData)->fd;
  Tcl_Obj* name = objc > 2 ? objv[2] : nullptr;
  switch (which) {
    case kChmod: {
      int mode = 0;
      if (PakvolFolderMode(interp, objv[3], &mode) != TCL_OK) return TCL_ERROR;
      NativeName native(name);
      if (fchmodat(fd, native.get(), static_cast<mode_t>(mode), 0) != 0) {
        return PakvolFolderFail(interp, "set permissions of", name);
      }
      break;
    }
    case kClose:
      // The deletion callback closes the folder.
      Tcl_DeleteCommand(interp, Tcl_GetString(objv[0]));
      break;
    case kCreate:
      return PakvolFolderCreate(interp, fd, name);
    case kDelete: {
      NativeName native(name);
      if (unlinkat(fd, native.get(), 0) != 0) return PakvolFolderFail(interp, "delete", name);
      break;
    }
    case kEnter: {
      NativeName native(name);
      int sub = openat(fd, native.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return PakvolFolderFail(interp, "enter", name);
      return PakvolFolderMake(interp, sub);
    }
    case kLstat:
      return PakvolFolderLstat(interp, fd, name);
    case kMkdir: {
      NativeName native(name);
      if (mkdirat(fd, native.get(), 0777) != 0) {
        return PakvolFolderFail(interp, "create directory", name);
      }
      break;
    }
    case kRename: {
      NativeName from(objv[2]);
      NativeName to(objv[3]);
      if (renameat(fd, from.get(), fd, to.get()) != 0) return PakvolFolderFail(interp, "rename", name);
      break;
    }
    case kSetmode:
    case kSettime:
      return PakvolFolderSetAttr(interp, fd, which == kSetmode, objv[2], objv[3]);
    case kSymlink: {
      NativeName target(objv[2]);
      NativeName native(objv[3]);
      if (symlinkat(target.get(), fd, native.get()) != 0) {
        return PakvolFolderFail(interp, "create link", objv[3]);
      }
      break;
    }
    case kUtime: {
      Tcl_WideInt mtime = 0;
      if (Tcl_GetWideIntFromObj(interp, objv[3], &mtime) != TCL_OK) return TCL_ERROR;
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<time_t>(mtime);
      times[1].tv_nsec = 0;
      NativeName native(name);
      if (utimensat(fd, native.get(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        return PakvolFolderFail(interp, "set modification time of", name);
      }
      break;
    }
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}

void PakvolFolderDeleteProc(ClientData clientData) {
  PakvolFolder* folder = static_cast<PakvolFolder*>(clientData);
  if (folder->fd >= 0) close(folder->fd);
  PakvolFree(folder);
}

int PakvolFolderCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "path");
    return TCL_ERROR;
  }
  const char* native = static_cast<const char*>(Tcl_FSGetNativePath(objv[1]));
  int fd = native != nullptr ? open(native, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (native == nullptr) errno = ENOENT;
  if (fd < 0) return PakvolFolderFail(interp, "open folder", objv[1]);
  return PakvolFolderMake(interp, fd);
}

}  // namespace

extern "C" {

int Pakvol_InitFolderCmd(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "::pakvol::folder", PakvolFolderCmd, nullptr, nullptr);
  return TCL_OK;
}

}  // extern "C"

#else  // _WIN32

extern "C" {

int Pakvol_InitFolderCmd(Tcl_Interp*) { return TCL_OK; }

}  // extern "C"

#endif  // _WIN32
