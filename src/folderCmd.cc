// ::pakvol::folder and its handles (folderCmd.h).

#include "folderCmd.h"

#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"
#include "lock.h"

namespace {

// Numbers the folder handles of the process; never reset.
PakvolHandleCounter folderCounter;

struct PakvolFolder {
  int fd;  // the open folder, or -1 once closed
};

// Names whose bytes are not UTF-8 are given to scripts with each such byte B
// (0x80 to 0xFF) as the character U+F700 + B, so that they round-trip byte
// for byte through a string; a name that holds a character of that range
// (U+F780 to U+F7FF) itself has each of its bytes shown so, so that no name
// is taken for another. This holds where the system's encoding is UTF-8;
// elsewhere names are converted by the system's encoding alone.
constexpr int kByteBase = 0xF700;

bool PakvolUtf8System() {
  const char* name = Tcl_GetEncodingName(nullptr);
  return name != nullptr && std::strcmp(name, "utf-8") == 0;
}

// The length of the strict UTF-8 sequence at bytes[0..length), or 0 when
// none starts there (overlong forms, surrogates and values past U+10FFFF
// are none); *code gets its value.
size_t PakvolUtf8Sequence(const unsigned char* bytes, size_t length, int* code) {
  unsigned char lead = bytes[0];
  size_t n = lead < 0x80             ? 1
             : (lead & 0xE0) == 0xC0 ? 2
             : (lead & 0xF0) == 0xE0 ? 3
             : (lead & 0xF8) == 0xF0 ? 4
                                     : 0;
  if (n == 0 || n > length) return 0;
  int value = n == 1 ? lead : lead & (0x7F >> n);
  for (size_t i = 1; i < n; i++) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  static const int kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return n;
}

// A name from the system as a string, escaped as above.
Tcl_Obj* PakvolNameObj(const char* native, size_t length) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(native);
  bool plain = true;
  if (PakvolUtf8System()) {
    for (size_t at = 0; at < length;) {
      int code = 0;
      size_t n = PakvolUtf8Sequence(bytes + at, length - at, &code);
      if (n == 0 || (code >= kByteBase + 0x80 && code <= kByteBase + 0xFF)) {
        plain = false;
        break;
      }
      at += n;
    }
  }
  Tcl_DString ds;
  Tcl_DStringInit(&ds);
  if (plain) {
    Tcl_ExternalToUtfDString(nullptr, native, static_cast<Tcl_Size>(length), &ds);
  } else {
    for (size_t at = 0; at < length;) {
      int code = 0;
      size_t n = PakvolUtf8Sequence(bytes + at, length - at, &code);
      if (n == 0 || (code >= kByteBase + 0x80 && code <= kByteBase + 0xFF)) {
        // This byte, or each byte of a character of the escape range.
        size_t count = n == 0 ? 1 : n;
        for (size_t i = 0; i < count; i++) {
          char utf[8];
          Tcl_Size written = Tcl_UniCharToUtf(kByteBase + bytes[at + i], utf);
          Tcl_DStringAppend(&ds, utf, written);
        }
        at += count;
        continue;
      }
      Tcl_DString piece;
      Tcl_ExternalToUtfDString(nullptr, native + at, static_cast<Tcl_Size>(n), &piece);
      Tcl_DStringAppend(&ds, Tcl_DStringValue(&piece), Tcl_DStringLength(&piece));
      Tcl_DStringFree(&piece);
      at += n;
    }
  }
  Tcl_Obj* result = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return result;
}

// A name in the system's encoding, for the length of one call: characters
// U+F780 to U+F7FF stand for the bytes 0x80 to 0xFF (see above).
class NativeName {
 public:
  explicit NativeName(Tcl_Obj* name) {
    Tcl_DStringInit(&ds_);
    Tcl_Size length = 0;
    const char* utf = Tcl_GetStringFromObj(name, &length);
    bool escaped = false;
    if (PakvolUtf8System()) {
      for (Tcl_Size i = 0; i + 2 < length; i++) {
        // U+F780 to U+F7FF in UTF-8: EF 9E 80 to EF 9F BF.
        if (static_cast<unsigned char>(utf[i]) == 0xEF &&
            (static_cast<unsigned char>(utf[i + 1]) & 0xFE) == 0x9E) {
          escaped = true;
          break;
        }
      }
    }
    if (!escaped) {
      Tcl_UtfToExternalDString(nullptr, utf, length, &ds_);
      return;
    }
    const char* end = utf + length;
    const char* run = utf;
    for (const char* at = utf; at < end;) {
      Tcl_UniChar ch = 0;
      const char* next = at + Tcl_UtfToUniChar(at, &ch);
      if (ch >= kByteBase + 0x80 && ch <= kByteBase + 0xFF) {
        AppendRun(run, at);
        char byte = static_cast<char>(ch - kByteBase);
        Tcl_DStringAppend(&ds_, &byte, 1);
        run = next;
      }
      at = next;
    }
    AppendRun(run, end);
  }
  NativeName(const NativeName&) = delete;
  NativeName& operator=(const NativeName&) = delete;
  ~NativeName() { Tcl_DStringFree(&ds_); }
  const char* get() { return Tcl_DStringValue(&ds_); }

 private:
  void AppendRun(const char* from, const char* to) {
    if (to <= from) return;
    Tcl_DString piece;
    Tcl_UtfToExternalDString(nullptr, from, static_cast<Tcl_Size>(to - from), &piece);
    Tcl_DStringAppend(&ds_, Tcl_DStringValue(&piece), Tcl_DStringLength(&piece));
    Tcl_DStringFree(&piece);
  }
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

// The name of a user or group, or "" when the system has none; the last one
// asked is kept, since the entries of a tree mostly share one.
std::string PakvolUserName(uid_t uid) {
  thread_local uid_t lastId = static_cast<uid_t>(-1);
  thread_local std::string lastName;
  if (uid != lastId) {
    std::string buffer(16384, '\0');
    struct passwd pw;
    struct passwd* found = nullptr;
    lastName = getpwuid_r(uid, &pw, &buffer[0], buffer.size(), &found) == 0 && found != nullptr
                   ? found->pw_name
                   : "";
    lastId = uid;
  }
  return lastName;
}

std::string PakvolGroupName(gid_t gid) {
  thread_local gid_t lastId = static_cast<gid_t>(-1);
  thread_local std::string lastName;
  if (gid != lastId) {
    std::string buffer(16384, '\0');
    struct group gr;
    struct group* found = nullptr;
    lastName = getgrgid_r(gid, &gr, &buffer[0], buffer.size(), &found) == 0 && found != nullptr
                   ? found->gr_name
                   : "";
    lastId = gid;
  }
  return lastName;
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
  // What an archiver keeps besides: owner and group (numbers and names),
  // the identity of the node and its links, a device's numbers, and the
  // space it takes (less than its size for a file with holes).
  auto put = [result](const char* key, Tcl_Obj* value) {
    Tcl_DictObjPut(nullptr, result, Tcl_NewStringObj(key, -1), value);
  };
  put("uid", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(st.st_uid)));
  put("gid", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(st.st_gid)));
  put("user", Tcl_NewStringObj(PakvolUserName(st.st_uid).c_str(), -1));
  put("group", Tcl_NewStringObj(PakvolGroupName(st.st_gid).c_str(), -1));
  put("nlink", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(st.st_nlink)));
  put("dev", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(st.st_dev)));
  put("ino", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(st.st_ino)));
  put("major", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(major(st.st_rdev))));
  put("minor", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(minor(st.st_rdev))));
  put("blocks", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(st.st_blocks)));
  put("ctime", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(st.st_ctime)));
  put("mtimens", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(st.st_mtim.tv_nsec)));
  put("ctimens", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(st.st_ctim.tv_nsec)));
  Tcl_SetObjResult(interp, result);
  return TCL_OK;
}

// The names of the folder's entries but . and .., as a list, escaped as
// PakvolNameObj does.
int PakvolFolderNames(Tcl_Interp* interp, int fd) {
  int copy = dup(fd);
  DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    if (copy >= 0) close(copy);
    Tcl_Obj* here = Tcl_NewStringObj(".", 1);
    Tcl_IncrRefCount(here);
    int rc = PakvolFolderFail(interp, "read folder", here);
    Tcl_DecrRefCount(here);
    return rc;
  }
  rewinddir(dir);
  Tcl_Obj* result = Tcl_NewObj();
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
      Tcl_ListObjAppendElement(nullptr, result, PakvolNameObj(name, std::strlen(name)));
    }
    errno = 0;
  }
  int error = errno;
  closedir(dir);
  if (error != 0) {
    errno = error;
    Tcl_IncrRefCount(result);
    Tcl_DecrRefCount(result);
    Tcl_Obj* here = Tcl_NewStringObj(".", 1);
    Tcl_IncrRefCount(here);
    int rc = PakvolFolderFail(interp, "read folder", here);
    Tcl_DecrRefCount(here);
    return rc;
  }
  Tcl_SetObjResult(interp, result);
  return TCL_OK;
}

// A readable binary channel on the file name, not following a link there.
int PakvolFolderOpen(Tcl_Interp* interp, int fd, Tcl_Obj* name) {
  NativeName native(name);
  int file = openat(fd, native.get(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (file < 0) return PakvolFolderFail(interp, "open", name);
  Tcl_Channel channel =
      Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(file)), TCL_READABLE);
  if (channel == nullptr) {
    close(file);
    return PakvolFolderFail(interp, "open", name);
  }
  Tcl_RegisterChannel(interp, channel);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_GetChannelName(channel), -1));
  return TCL_OK;
}

// The target of the link name, escaped as names are.
int PakvolFolderReadlink(Tcl_Interp* interp, int fd, Tcl_Obj* name) {
  NativeName native(name);
  std::string target(256, '\0');
  while (true) {
    ssize_t n = readlinkat(fd, native.get(), &target[0], target.size());
    if (n < 0) return PakvolFolderFail(interp, "read link", name);
    if (static_cast<size_t>(n) < target.size()) {
      Tcl_SetObjResult(interp, PakvolNameObj(target.data(), static_cast<size_t>(n)));
      return TCL_OK;
    }
    target.resize(target.size() * 2);
  }
}

// The user or group ID that chown and lchown give: the one of the name when
// the system knows it, else the number.
bool PakvolOwnerIds(Tcl_Interp* interp, Tcl_Obj* const words[], uid_t* uid, gid_t* gid) {
  Tcl_WideInt u = 0;
  Tcl_WideInt g = 0;
  if (Tcl_GetWideIntFromObj(interp, words[0], &u) != TCL_OK ||
      Tcl_GetWideIntFromObj(interp, words[1], &g) != TCL_OK) {
    return false;
  }
  *uid = static_cast<uid_t>(u);
  *gid = static_cast<gid_t>(g);
  const char* user = Tcl_GetString(words[2]);
  const char* group = Tcl_GetString(words[3]);
  if (*user != '\0') {
    std::string buffer(16384, '\0');
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwnam_r(user, &pw, &buffer[0], buffer.size(), &found) == 0 && found != nullptr) {
      *uid = found->pw_uid;
    }
  }
  if (*group != '\0') {
    std::string buffer(16384, '\0');
    struct group gr;
    struct group* found = nullptr;
    if (getgrnam_r(group, &gr, &buffer[0], buffer.size(), &found) == 0 && found != nullptr) {
      *gid = found->gr_gid;
    }
  }
  return true;
}

int PakvolFolderCreate(Tcl_Interp* interp, int fd, Tcl_Obj* name) {
  NativeName native(name);
  int file = openat(fd, native.get(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file < 0) return PakvolFolderFail(interp, "open", name);
  Tcl_Channel channel =
      Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(file)), TCL_WRITABLE);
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
    Tcl_SetObjResult(interp,
                     Tcl_ObjPrintf("bad mode \"%s\": must be 0 to 0o7777", Tcl_GetString(word)));
    return TCL_ERROR;
  }
  return TCL_OK;
}

// mknod: a FIFO, or a character or block device, made at name.
int PakvolFolderMknod(Tcl_Interp* interp, int fd, Tcl_Obj* const objv[]) {
  static const char* const kTypes[] = {"fifo", "characterSpecial", "blockSpecial", nullptr};
  static const mode_t kBits[] = {S_IFIFO, S_IFCHR, S_IFBLK};
  int type = 0;
  int mode = 0;
  Tcl_WideInt majorNumber = 0;
  Tcl_WideInt minorNumber = 0;
  if (Tcl_GetIndexFromObj(interp, objv[3], kTypes, "type", 0, &type) != TCL_OK ||
      PakvolFolderMode(interp, objv[4], &mode) != TCL_OK ||
      Tcl_GetWideIntFromObj(interp, objv[5], &majorNumber) != TCL_OK ||
      Tcl_GetWideIntFromObj(interp, objv[6], &minorNumber) != TCL_OK) {
    return TCL_ERROR;
  }
  NativeName native(objv[2]);
  dev_t device =
      makedev(static_cast<unsigned int>(majorNumber), static_cast<unsigned int>(minorNumber));
  if (mknodat(fd, native.get(), kBits[type] | static_cast<mode_t>(mode), type == 0 ? 0 : device) !=
      0) {
    return PakvolFolderFail(interp, "create node", objv[2]);
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}

// The descriptor of target for setmode, settime and chown: "." for the open
// folder itself, or the channel of a file (as create returns), flushed
// first, so that no later write changes the time. -1 with an error left.
int PakvolTargetFd(Tcl_Interp* interp, int folderFd, Tcl_Obj* target) {
  if (std::strcmp(Tcl_GetString(target), ".") == 0) return folderFd;
  int channelMode = 0;
  Tcl_Channel channel = Tcl_GetChannel(interp, Tcl_GetString(target), &channelMode);
  if (channel == nullptr) return -1;
  int fd = PakvolChannelFd(channel);
  if (fd < 0) {
    Tcl_SetObjResult(interp,
                     Tcl_ObjPrintf("channel \"%s\" has no file descriptor", Tcl_GetString(target)));
    return -1;
  }
  if (Tcl_Flush(channel) != TCL_OK) {
    PakvolFolderFail(interp, "write", target);
    return -1;
  }
  return fd;
}

// setmode and settime: the permission bits or the modification time of
// target, set through its descriptor, so that no name is looked up again: a
// folder or file swapped for a link since it was made is not followed.
int PakvolFolderSetAttr(Tcl_Interp* interp, int folderFd, bool isMode, Tcl_Obj* target,
                        Tcl_Obj* value) {
  int mode = 0;
  Tcl_WideInt mtime = 0;
  if (isMode ? PakvolFolderMode(interp, value, &mode) != TCL_OK
             : Tcl_GetWideIntFromObj(interp, value, &mtime) != TCL_OK) {
    return TCL_ERROR;
  }
  int fd = PakvolTargetFd(interp, folderFd, target);
  if (fd < 0) return TCL_ERROR;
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

// chown (target through its descriptor, as setmode) and lchown (a name in
// the folder, a link's own owner): user and group by name where the system
// knows the names, else by number.
int PakvolFolderChown(Tcl_Interp* interp, int folderFd, bool byName, Tcl_Obj* const objv[]) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!PakvolOwnerIds(interp, objv + 3, &uid, &gid)) return TCL_ERROR;
  int rc;
  if (byName) {
    NativeName native(objv[2]);
    rc = fchownat(folderFd, native.get(), uid, gid, AT_SYMLINK_NOFOLLOW);
  } else {
    int fd = PakvolTargetFd(interp, folderFd, objv[2]);
    if (fd < 0) return TCL_ERROR;
    rc = fchown(fd, uid, gid);
  }
  if (rc != 0) return PakvolFolderFail(interp, "set owner of", objv[2]);
  Tcl_ResetResult(interp);
  return TCL_OK;
}

int PakvolFolderHandleCmd(ClientData clientData, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]) {
  enum {
    kChmod,
    kClose,
    kCreate,
    kDelete,
    kEnter,
    kLstat,
    kMkdir,
    kRename,
    kSetmode,
    kSettime,
    kSymlink,
    kUtime,
    kChown,
    kLchown,
    kMknod,
    kHardlink,
    kReadlink,
    kNames,
    kOpen
  };
  // The entries from chown on were added later: the prefixes of the first
  // ones keep their meaning.
  static const PakvolFixedSubcommand kSubcommands[] = {{"chmod", "name mode", 2},
                                                       {"close", "", 0},
                                                       {"create", "name", 1},
                                                       {"delete", "name", 1},
                                                       {"enter", "name", 1},
                                                       {"lstat", "name", 1},
                                                       {"mkdir", "name", 1},
                                                       {"rename", "from to", 2},
                                                       {"setmode", "target mode", 2},
                                                       {"settime", "target mtime", 2},
                                                       {"symlink", "target name", 2},
                                                       {"utime", "name mtime", 2},
                                                       {"chown", "target uid gid user group", 5},
                                                       {"lchown", "name uid gid user group", 5},
                                                       {"mknod", "name type mode major minor", 5},
                                                       {"hardlink", "path name", 2},
                                                       {"readlink", "name", 1},
                                                       {"names", "", 0},
                                                       {"open", "name", 1},
                                                       {nullptr, nullptr, 0}};
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "option ?args?");
    return TCL_ERROR;
  }
  int which = 0;
  if (PakvolGetIndexKeepingPrefixes(interp, objv[1], kSubcommands, sizeof(PakvolFixedSubcommand),
                                    kChown, "command", &which) != TCL_OK) {
    return TCL_ERROR;
  }
  if (objc != 2 + kSubcommands[which].args) {
    Tcl_WrongNumArgs(interp, 2, objv, kSubcommands[which].usage);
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
    case kCreate: return PakvolFolderCreate(interp, fd, name);
    case kDelete: {
      NativeName native(name);
      if (unlinkat(fd, native.get(), 0) != 0) return PakvolFolderFail(interp, "delete", name);
      break;
    }
    case kEnter: {
      int sub = Pakvol_FolderEnter(interp, fd, name);
      if (sub < 0) return TCL_ERROR;
      return PakvolFolderMake(interp, sub);
    }
    case kLstat: return PakvolFolderLstat(interp, fd, name);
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
      if (renameat(fd, from.get(), fd, to.get()) != 0)
        return PakvolFolderFail(interp, "rename", name);
      break;
    }
    case kSetmode:
    case kSettime: return PakvolFolderSetAttr(interp, fd, which == kSetmode, objv[2], objv[3]);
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
    case kChown:
    case kLchown: return PakvolFolderChown(interp, fd, which == kLchown, objv);
    case kMknod: return PakvolFolderMknod(interp, fd, objv);
    case kHardlink: {
      // A second name, in this folder, for the file at path (absolute, or
      // relative to the current folder; its names escaped as those of the
      // handle), not following a link there.
      NativeName path(objv[2]);
      NativeName native(objv[3]);
      if (linkat(AT_FDCWD, path.get(), fd, native.get(), 0) != 0) {
        return PakvolFolderFail(interp, "create link", objv[3]);
      }
      break;
    }
    case kReadlink: return PakvolFolderReadlink(interp, fd, name);
    case kNames: return PakvolFolderNames(interp, fd);
    case kOpen: return PakvolFolderOpen(interp, fd, name);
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
  int fd = Pakvol_FolderOpenPath(interp, objv[1]);
  if (fd < 0) return TCL_ERROR;
  return PakvolFolderMake(interp, fd);
}

}  // namespace

int Pakvol_FolderDupFd(Tcl_Interp* interp, Tcl_Obj* handle) {
  Tcl_CmdInfo info;
  if (!Tcl_GetCommandInfo(interp, Tcl_GetString(handle), &info) ||
      info.objProc != PakvolFolderHandleCmd) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is not a folder handle", Tcl_GetString(handle)));
    return -1;
  }
  int fd = fcntl(static_cast<PakvolFolder*>(info.objClientData)->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) PakvolFolderFail(interp, "hold folder", handle);
  return fd;
}

Tcl_Obj* Pakvol_FolderHandleOn(Tcl_Interp* interp, int fd) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    Tcl_SetErrno(errno);
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't hold folder: %s", Tcl_PosixError(interp)));
    return nullptr;
  }
  PakvolFolderMake(interp, own);
  return Tcl_GetObjResult(interp);
}

std::string Pakvol_FolderNative(Tcl_Obj* name) {
  NativeName native(name);
  return std::string(native.get());
}

int Pakvol_FolderOpenPath(Tcl_Interp* interp, Tcl_Obj* path) {
  const char* native = static_cast<const char*>(Tcl_FSGetNativePath(path));
  int fd = native != nullptr ? open(native, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (native == nullptr) errno = ENOENT;
  if (fd < 0) PakvolFolderFail(interp, "open folder", path);
  return fd;
}

int Pakvol_FolderEnter(Tcl_Interp* interp, int fd, Tcl_Obj* name) {
  NativeName native(name);
  int sub = openat(fd, native.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) PakvolFolderFail(interp, "enter", name);
  return sub;
}

int Pakvol_FolderLstat(Tcl_Interp* interp, int fd, Tcl_Obj* name) {
  return PakvolFolderLstat(interp, fd, name);
}

int Pakvol_FolderNames(Tcl_Interp* interp, int fd) { return PakvolFolderNames(interp, fd); }

int Pakvol_FolderReadlink(Tcl_Interp* interp, int fd, Tcl_Obj* name) {
  return PakvolFolderReadlink(interp, fd, name);
}

bool Pakvol_FolderOwnerIds(Tcl_Interp* interp, Tcl_Obj* const words[], uid_t* uid, gid_t* gid) {
  return PakvolOwnerIds(interp, words, uid, gid);
}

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
