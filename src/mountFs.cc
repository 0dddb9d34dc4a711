// The mounted filesystem: the mount table and the Tcl_Filesystem.

#include "mountFs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common.h"
#include "fsindexIO.h"

bool Plain(const char* p);

namespace {

// The table: mounts in mount order, under tableMutex. Its count is also read
// without the lock, by the checks that let a program with no mount pass at
// once, so it is atomic.
TCL_DECLARE_MUTEX(tableMutex)
PakvolMount** table = nullptr;
std::atomic<int> tableCount{0};
int tableCapacity = 0;
int registered = 0;

const Tcl_Filesystem* Filesystem();

// ---------------------------------------------------------------------------
// Finding a path's mount
// ---------------------------------------------------------------------------

// Whether the normalized path lies at or below the mount point; *rest then
// points at its part below (no leading slash).
bool Holds(PakvolMount* m, const char* path, Tcl_Size length, const char** rest) {
  Tcl_Size n = 0;
  const char* point = Tcl_GetStringFromObj(m->point, &n);
  if (length < n || std::memcmp(path, point, static_cast<size_t>(n)) != 0) return false;
  if (length == n) {
    *rest = path + n;
    return true;
  }
  if (n > 0 && point[n - 1] == '/') {
    *rest = path + n;
    return true;
  }
  if (path[n] != '/') return false;
  *rest = path + n + 1;
  return true;
}

// The innermost mount holding the normalized path, seen by this thread; the
// table lock held.
PakvolMount* Innermost(const char* path, Tcl_Size length, const char** rest) {
  PakvolMount* best = nullptr;
  Tcl_Size bestLength = -1;
  Tcl_ThreadId self = Tcl_GetCurrentThread();
  for (int i = 0; i < tableCount; i++) {
    PakvolMount* m = table[i];
    const char* r = nullptr;
    if (m->ownerOnly && m->owner != self) continue;
    if (!Holds(m, path, length, &r)) continue;
    Tcl_Size n = 0;
    Tcl_GetStringFromObj(m->point, &n);
    if (n > bestLength) {
      best = m;
      bestLength = n;
      *rest = r;
    }
  }
  return best;
}

// Innermost with a count taken, the table locked for the look.
PakvolMount* InnermostRetained(const char* path, Tcl_Size length, const char** rest) {
  Tcl_MutexLock(&tableMutex);
  PakvolMount* m = Innermost(path, length, rest);
  if (m) PakvolMountRetain(m);
  Tcl_MutexUnlock(&tableMutex);
  return m;
}

// Whether some mount holds the path as written.
bool HeldAsWritten(Tcl_Obj* pathPtr) {
  Tcl_Size length = 0;
  const char* path = Tcl_GetStringFromObj(pathPtr, &length);
  const char* rest = nullptr;
  Tcl_MutexLock(&tableMutex);
  PakvolMount* m = Innermost(path, length, &rest);
  Tcl_MutexUnlock(&tableMutex);
  return m != nullptr;
}

// Whether the folder of an absolute, plain path of ASCII names exists and is
// reached through no symbolic link, asked of the system in one lookup: the
// path then normalizes to itself (Tcl's normalizing resolves the links of
// the folders on the way, not the last component). False also when the
// system cannot say.
//
// The folders found so are kept (the last one of each of kFolders slots, by
// a hash of the name) until the mount table next changes: a path in one of
// them is told apart by its name alone, so that a program with a mount
// pays no system call on its native paths. A folder kept so that becomes a
// native link (or one of its parents does) after it was kept is seen as
// such only after the next mount or unmount.
constexpr int kFolders = 64;
constexpr size_t kFolderLength = 256;
TCL_DECLARE_MUTEX(folderMutex)
char folders[kFolders][kFolderLength];

void ForgetFolders() {
  Tcl_MutexLock(&folderMutex);
  for (int i = 0; i < kFolders; i++) folders[i][0] = '\0';
  Tcl_MutexUnlock(&folderMutex);
}

// Tcl 9 normalizes every native path it hands the native filesystem, and
// keeps the result in the path: normalizing there costs nothing.
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS) && TCL_MAJOR_VERSION < 9
#define PAKVOL_FOLDER_LOOKUP 1
int FolderSlot(const char* folder, size_t n) {
  std::uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(folder[i])) * 16777619u;
  return static_cast<int>(h % kFolders);
}
#endif

bool NoLinkOnTheWay(const char* path) {
#ifdef PAKVOL_FOLDER_LOOKUP
  const char* slash = std::strrchr(path, '/');
  size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
  char folder[1024];
  if (n >= sizeof(folder)) return false;
  for (size_t i = 0; i < n; i++) {
    if (static_cast<unsigned char>(path[i]) >= 0x80) return false;
  }
  std::memcpy(folder, path, n);
  folder[n] = '\0';
  int slot = FolderSlot(folder, n);
  if (n < kFolderLength) {
    Tcl_MutexLock(&folderMutex);
    bool kept = std::strcmp(folders[slot], folder) == 0;
    Tcl_MutexUnlock(&folderMutex);
    if (kept) return true;
  }
  struct open_how how;
  std::memset(&how, 0, sizeof(how));
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, AT_FDCWD, folder, &how, sizeof(how));
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  if (n < kFolderLength) {
    Tcl_MutexLock(&folderMutex);
    std::memcpy(folders[slot], folder, n + 1);
    Tcl_MutexUnlock(&folderMutex);
  }
  return true;
#else
  (void)path;
  return false;
#endif
}

int PathInFilesystem(Tcl_Obj* pathPtr, ClientData* clientDataPtr) {
  if (tableCount == 0) return -1;
  // An absolute, plain path that starts with a mount point (which is kept
  // normalized) is in a mount whatever links of the archive it passes: no
  // normalizing, which would ask the native filesystem about every
  // component of the mount point's prefix (an access and a readlink each).
  // One that does not, and whose folder no native link leads to, is in
  // none: under Tcl 8, which does not normalize native paths itself, they
  // pay one lookup rather than a readlink a component.
  const char* written = Tcl_GetString(pathPtr);
  bool plain = Plain(written);
  if (!(plain && HeldAsWritten(pathPtr))) {
    if (plain && NoLinkOnTheWay(written)) return -1;
    Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(nullptr, pathPtr);
    if (normalized == nullptr || !HeldAsWritten(normalized)) return -1;
  }
  *clientDataPtr = nullptr;
  return TCL_OK;
}

// What an operation works on: the mount (locked) and the index path.
struct Where {
  PakvolMount* mount = nullptr;
  ObjRef relative;
  Where() = default;
  Where(const Where&) = delete;
  ~Where() {
    if (mount) {
      PakvolStoreUnlock(&mount->store);
      PakvolMountRelease(mount);
    }
  }
  bool Find(Tcl_Obj* path) {
    Tcl_Obj* rel = nullptr;
    mount = PakvolFsLocate(path, &rel);
    if (mount == nullptr) return false;
    relative = ObjRef(rel);
    PakvolStoreLock(&mount->store);
    if (!mount->mounted) {
      PakvolStoreUnlock(&mount->store);
      PakvolMountRelease(mount);
      mount = nullptr;
      return false;
    }
    return true;
  }
  const char* rel() const { return Tcl_GetString(relative.get()); }
};

// ENOTDIR when a component on the way to the index path is a file, else
// ENOENT: why there is no entry at it.
int Missing(PakvolMount* m, const char* path) {
  ObjRef parts(PakvolAttrsComponents(path));
  Tcl_Size n = 0;
  Tcl_ListObjLength(nullptr, parts.get(), &n);
  for (Tcl_Size k = n - 1; k >= 1; k--) {
    ObjRef prefix(Tcl_DuplicateObj(parts.get()));
    Tcl_ListObjReplace(nullptr, prefix.get(), k, n - k, 0, nullptr);
    Pakvol_FsindexEntry* e = Pakvol_FsindexGet(m->index, prefix.get());
    if (e != nullptr) return e->chunkCount >= 0 ? ENOTDIR : ENOENT;
  }
  return ENOENT;
}

int Fail(int err) {
  Tcl_SetErrno(err);
  return -1;
}

// The failure of an operation whose result is a Tcl result code (making,
// removing, deleting, copying, renaming), errno set: Tcl's file commands
// pass that code on as it is.
int Refuse(int err) {
  Tcl_SetErrno(err);
  return TCL_ERROR;
}

// The index path a path names (links followed, the last one when follow),
// as a new string object; NULL with errno set when a link on the way
// cannot be followed. *dangling is set when the path ends in such a link.
Tcl_Obj* Real(Where& w, bool follow, bool* dangling) {
  Tcl_Obj* real = nullptr;
  PakvolResolved r = PakvolAttrsResolve(&w.mount->attrs, w.mount->index, w.rel(), follow, &real);
  if (dangling) *dangling = r == kResolvedDangling;
  if (r == kResolvedMissing || r == kResolvedLoop) {
    ObjRef drop(real);
    Tcl_SetErrno(r == kResolvedLoop ? ELOOP : ENOENT);
    return nullptr;
  }
  return real;
}

bool IsLink(PakvolMount* m, const char* path, Pakvol_FsindexEntry* e) {
  return e && e->chunkCount >= 0 && e->file.fileSize == 0 &&
         PakvolAttrsLink(&m->attrs, path) != nullptr;
}

// An entry's inode number, from its index path: two paths of one mount get
// the same number only by a 64-bit hash's chance, since Tcl takes equal
// numbers for one file (a copy or rename onto it does nothing).
std::uint64_t Inode(const char* path) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char* p = path; *p; p++) {
    h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  }
  return h ? h : 1;
}

// The parent's index path of an index path, "" for a child of the root.
Tcl_Obj* Parent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return Tcl_NewStringObj(path, slash ? static_cast<int>(slash - path) : 0);
}

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

Tcl_Obj* Join(const char* dir, const char* name) {
  Tcl_Obj* p = Tcl_NewStringObj(dir, -1);
  if (*dir) Tcl_AppendToObj(p, "/", 1);
  Tcl_AppendToObj(p, name, -1);
  return p;
}

void FillStat(PakvolMount* m, const char* real, Pakvol_FsindexEntry* e, bool asLink,
              Tcl_StatBuf* buf) {
  std::memset(buf, 0, sizeof(*buf));
  Tcl_WideInt size = 0;
  int mode = 0;
  if (asLink) {
    mode = S_IFLNK | 0777;
    Tcl_Size n = 0;
    Tcl_GetStringFromObj(PakvolAttrsLink(&m->attrs, real), &n);
    size = n;
  } else if (e->chunkCount < 0) {
    mode = S_IFDIR | PakvolAttrsMode(&m->attrs, real, true);
  } else {
    mode = S_IFREG | PakvolAttrsMode(&m->attrs, real, false);
    size = e->file.fileSize;
    Tcl_HashEntry* h = Tcl_FindHashEntry(&m->files, real);
    if (h) {
      PakvolMountFile* f = static_cast<PakvolMountFile*>(Tcl_GetHashValue(h));
      size = f->size;
      if (f->changed) {
        buf->st_mtime = static_cast<time_t>(f->mtime);
      }
    }
  }
  buf->st_mode = static_cast<mode_t>(mode);
  buf->st_size = size;
  buf->st_nlink = 1;
  buf->st_dev = static_cast<dev_t>(m->dev);
  buf->st_ino = static_cast<ino_t>(Inode(real));
  if (buf->st_mtime == 0) buf->st_mtime = static_cast<time_t>(e->mtime);
  buf->st_atime = buf->st_ctime = buf->st_mtime;
  buf->st_blksize = 4096;
  buf->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
}

int StatAny(Tcl_Obj* pathPtr, Tcl_StatBuf* buf, bool follow) {
  Where w;
  if (!w.Find(pathPtr)) return Fail(ENOENT);
  bool dangling = false;
  ObjRef real(Real(w, follow, &dangling));
  if (real.get() == nullptr) return -1;
  const char* r = Tcl_GetString(real.get());
  Pakvol_FsindexEntry* e = PakvolMountEntry(w.mount, real.get());
  if (e == nullptr) return Fail(Missing(w.mount, r));
  FillStat(w.mount, r, e, dangling || (!follow && IsLink(w.mount, r, e)), buf);
  return 0;
}

int Stat(Tcl_Obj* pathPtr, Tcl_StatBuf* buf) { return StatAny(pathPtr, buf, true); }
int Lstat(Tcl_Obj* pathPtr, Tcl_StatBuf* buf) { return StatAny(pathPtr, buf, false); }

bool Superuser() { return geteuid() == 0; }

// Whether the process may do what need asks (0400 read, 0200 write, 0100
// search, or'ed) to the entry at the index path, by the owner's bits of its
// mode: a mount's files are the process's own, and the superuser may do
// everything, as on disk.
bool Permitted(PakvolMount* m, const char* real, bool isDir, int need) {
  return Superuser() || (PakvolAttrsMode(&m->attrs, real, isDir) & need) == need;
}

// EACCES when no entry may be made in or removed from the directory that
// holds the index path (it needs write and search), else 0.
int ParentDenies(PakvolMount* m, const char* real) {
  ObjRef parent(Parent(real));
  return Permitted(m, Tcl_GetString(parent.get()), true, 0300) ? 0 : EACCES;
}

int Access(Tcl_Obj* pathPtr, int mode) {
  Tcl_StatBuf* buf = Tcl_AllocStatBuf();
  int code = Stat(pathPtr, buf);
  int bits = static_cast<int>(buf->st_mode);
  ckfree(reinterpret_cast<char*>(buf));
  if (code != 0) return -1;
  if (mode & W_OK) {
    Where w;
    if (w.Find(pathPtr) && !w.mount->writable) return Fail(EROFS);
  }
  bool root = Superuser();
  if ((mode & R_OK) && !root && !(bits & 0400)) return Fail(EACCES);
  if ((mode & W_OK) && !root && !(bits & 0200)) return Fail(EACCES);
  if ((mode & X_OK) && !(bits & (root ? 0111 : 0100))) return Fail(EACCES);
  return 0;
}

// The umask of the process, read without changing it for long.
int Umask() {
  mode_t old = umask(022);
  umask(old);
  return static_cast<int>(old);
}

// Makes a new file entry at the index path (its parent must be a directory).
int CreateFile(PakvolMount* m, Tcl_Obj* real, int permissions) {
  if (!m->writable) return EROFS;
  ObjRef parent(Parent(Tcl_GetString(real)));
  Pakvol_FsindexEntry* p = PakvolMountEntry(m, parent.get());
  if (p == nullptr) return Missing(m, Tcl_GetString(parent.get()));
  if (p->chunkCount >= 0) return ENOTDIR;
  if (std::strlen(BaseName(Tcl_GetString(real))) > PAKVOL_FSINDEX_MAX_NAME) return ENAMETOOLONG;
  if (!PakvolMountSetFile(m, real, std::time(nullptr), nullptr, 0)) return EIO;
  PakvolMountTouch(m, real);
  PakvolAttrsSetMode(&m->attrs, Tcl_GetString(real), false, (permissions & ~Umask()) & 07777);
  m->dirty = true;
  return 0;
}

Tcl_Channel OpenError(Tcl_Interp* interp, Tcl_Obj* pathPtr, int err) {
  Tcl_SetErrno(err);
  if (interp) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't open \"%s\": %s", Tcl_GetString(pathPtr),
                                           Tcl_PosixError(interp)));
  }
  return nullptr;
}

Tcl_Channel OpenFileChannel(Tcl_Interp* interp, Tcl_Obj* pathPtr, int mode, int permissions) {
  if (std::strstr(Tcl_GetString(pathPtr), "\xC0\x80") != nullptr) {
    // A NUL in a name, refused as the native filesystem refuses it.
    if (interp) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't open \"%s\": filename is invalid on this "
                                             "platform",
                                             Tcl_GetString(pathPtr)));
    }
    Tcl_SetErrno(EINVAL);
    return nullptr;
  }
  // The channel's name descriptor is made before the mount's lock is taken.
  struct NameFd {
    int fd = PakvolFileNameDescriptor();
    ~NameFd() {
      // Unused (the open failed): the error number stays the open's.
      int kept = errno;
      if (fd >= 0) close(fd);
      errno = kept;
    }
  } name;
  Where w;
  if (!w.Find(pathPtr)) return OpenError(interp, pathPtr, ENOENT);
  PakvolMount* m = w.mount;
  int accmode = mode & O_ACCMODE;
  int access = accmode == O_RDONLY   ? TCL_READABLE
               : accmode == O_WRONLY ? TCL_WRITABLE
                                     : TCL_READABLE | TCL_WRITABLE;
  bool dangling = false;
  ObjRef real(Real(w, true, &dangling));
  if (real.get() == nullptr) return OpenError(interp, pathPtr, Tcl_GetErrno());
  if (dangling) return OpenError(interp, pathPtr, ENOENT);
  Pakvol_FsindexEntry* e = PakvolMountEntry(m, real.get());
  if (e == nullptr) {
    if (!(mode & O_CREAT)) {
      return OpenError(interp, pathPtr, Missing(m, Tcl_GetString(real.get())));
    }
    if (int err = m->writable ? ParentDenies(m, Tcl_GetString(real.get())) : 0) {
      return OpenError(interp, pathPtr, err);
    }
    if (int err = CreateFile(m, real.get(), permissions)) return OpenError(interp, pathPtr, err);
  } else if ((mode & O_CREAT) && (mode & O_EXCL)) {
    return OpenError(interp, pathPtr, EEXIST);
  } else if (e->chunkCount < 0) {
    return OpenError(interp, pathPtr, EISDIR);
  } else if (!Permitted(
                 m, Tcl_GetString(real.get()), false,
                 ((access & TCL_READABLE) ? 0400 : 0) | ((access & TCL_WRITABLE) ? 0200 : 0))) {
    return OpenError(interp, pathPtr, EACCES);
  }
  if ((access & TCL_WRITABLE) && !m->writable) return OpenError(interp, pathPtr, EROFS);
  int err = 0;
  PakvolMountFile* f = PakvolFileFor(m, real.get(), &err);
  if (f == nullptr) return OpenError(interp, pathPtr, err);
  if ((mode & O_TRUNC) && (access & TCL_WRITABLE) && f->size > 0) PakvolFileTruncate(f, 0);
  if ((mode & O_TRUNC) && (access & TCL_WRITABLE)) f->changed = true;
  int fd = name.fd;
  name.fd = -1;
  return PakvolFileChannel(f, access, (mode & O_APPEND) != 0, fd);
}

// ---------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------

bool WantedType(PakvolMount* m, const char* real, Pakvol_FsindexEntry* e, const char* name,
                Tcl_GlobTypeData* types) {
  if (types == nullptr) return true;
  int type = types->type;
  if (type & TCL_GLOB_TYPE_MOUNT) return false;
  bool link = IsLink(m, real, e);
  bool resolvable = false;
  Tcl_StatBuf buf;
  FillStat(m, real, e, false, &buf);
  if (link) {
    // What it points to, for the types other than l.
    Tcl_Obj* target = nullptr;
    PakvolResolved r = PakvolAttrsResolve(&m->attrs, m->index, real, true, &target);
    ObjRef hold(target);
    Pakvol_FsindexEntry* t = r == kResolvedEntry ? PakvolMountEntry(m, target) : nullptr;
    if (t) FillStat(m, Tcl_GetString(target), t, false, &buf);
    resolvable = t != nullptr;
  }
  int perm = types->perm;
  if (perm) {
    if ((perm & TCL_GLOB_PERM_HIDDEN) && name[0] != '.') return false;
    bool root = Superuser();
    int bits = static_cast<int>(buf.st_mode);
    if ((perm & TCL_GLOB_PERM_RONLY) && (m->writable && (bits & 0200))) return false;
    if ((perm & TCL_GLOB_PERM_R) && !root && !(bits & 0400)) return false;
    if ((perm & TCL_GLOB_PERM_W) && (!m->writable || (!root && !(bits & 0200)))) return false;
    if ((perm & TCL_GLOB_PERM_X) && !(bits & (root ? 0111 : 0100))) return false;
  }
  if (type == 0) return true;
  if ((type & TCL_GLOB_TYPE_LINK) && link) return true;
  if (link && !resolvable) return false;
  if ((type & TCL_GLOB_TYPE_DIR) && S_ISDIR(buf.st_mode)) return true;
  if ((type & TCL_GLOB_TYPE_FILE) && S_ISREG(buf.st_mode)) return true;
  return false;
}

// The path of a directory's child as glob gives it: the directory as given,
// a separator, the name (a name that starts with ~ is no home folder).
Tcl_Obj* ChildPath(Tcl_Obj* dir, const char* name, int length) {
  Tcl_Size n = 0;
  const char* d = Tcl_GetStringFromObj(dir, &n);
  Tcl_Obj* path = Tcl_NewStringObj(d, static_cast<int>(n));
  if (n == 0 || d[n - 1] != '/') Tcl_AppendToObj(path, "/", 1);
  Tcl_AppendToObj(path, name, length);
  return path;
}

// Mount points whose parent folder is pathPtr, for globs of that folder.
void MatchMounts(Tcl_Obj* result, Tcl_Obj* pathPtr, const char* pattern) {
  Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(nullptr, pathPtr);
  if (normalized == nullptr) return;
  Tcl_Size length = 0;
  const char* dir = Tcl_GetStringFromObj(normalized, &length);
  Tcl_ThreadId self = Tcl_GetCurrentThread();
  Tcl_MutexLock(&tableMutex);
  for (int i = 0; i < tableCount; i++) {
    PakvolMount* m = table[i];
    if (m->ownerOnly && m->owner != self) continue;
    Tcl_Size n = 0;
    const char* point = Tcl_GetStringFromObj(m->point, &n);
    const char* slash = std::strrchr(point, '/');
    if (slash == nullptr) continue;
    Tcl_Size parentLength = slash == point ? 1 : static_cast<Tcl_Size>(slash - point);
    if (parentLength != length || std::memcmp(point, dir, static_cast<size_t>(length)) != 0) {
      continue;
    }
    if (pattern && !Tcl_StringCaseMatch(slash + 1, pattern, 0)) continue;
    Tcl_ListObjAppendElement(nullptr, result, ChildPath(pathPtr, slash + 1, -1));
  }
  Tcl_MutexUnlock(&tableMutex);
}

int MatchInDirectory(Tcl_Interp* interp, Tcl_Obj* result, Tcl_Obj* pathPtr, const char* pattern,
                     Tcl_GlobTypeData* types) {
  if (types && (types->type & TCL_GLOB_TYPE_MOUNT)) {
    if (tableCount) MatchMounts(result, pathPtr, pattern);
    return TCL_OK;
  }
  Where w;
  if (!w.Find(pathPtr)) return TCL_OK;
  PakvolMount* m = w.mount;
  ObjRef real(Real(w, pattern != nullptr, nullptr));
  if (real.get() == nullptr) return TCL_OK;
  Pakvol_FsindexEntry* e = PakvolMountEntry(m, real.get());
  if (e == nullptr) return TCL_OK;
  if (pattern == nullptr) {
    // Hidden by the name as the path gives it ("." is hidden too).
    if (WantedType(m, Tcl_GetString(real.get()), e, BaseName(Tcl_GetString(pathPtr)), types)) {
      Tcl_ListObjAppendElement(nullptr, result, pathPtr);
    }
    return TCL_OK;
  }
  if (e->chunkCount >= 0) return TCL_OK;
  if (!Permitted(m, Tcl_GetString(real.get()), true, 0500)) {
    // As the native filesystem words a directory it cannot open.
    Tcl_SetErrno(EACCES);
    if (interp) {
      Tcl_Size n = 0;
      const char* dir = Tcl_GetStringFromObj(pathPtr, &n);
      Tcl_SetObjResult(
          interp, Tcl_ObjPrintf("couldn't read directory \"%s%s\": %s", dir,
                                n > 0 && dir[n - 1] == '/' ? "" : "/", Tcl_PosixError(interp)));
    }
    return TCL_ERROR;
  }
  int count = 0;
  Pakvol_FsindexEntry** children = PakvolFsindexChildren(e, &count);
  for (int i = 0; i < count; i++) {
    Pakvol_FsindexEntry* c = children[i];
    const char* name = c->name;
    if (c->nameLength == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        std::strchr(name, '/') != nullptr || std::strstr(name, "\xC0\x80") != nullptr) {
      continue;
    }
    if (name[0] == '.' && pattern[0] != '.' && !(types && (types->perm & TCL_GLOB_PERM_HIDDEN))) {
      continue;
    }
    if (!Tcl_StringCaseMatch(name, pattern, 0)) continue;
    ObjRef childReal(Join(Tcl_GetString(real.get()), name));
    if (!WantedType(m, Tcl_GetString(childReal.get()), c, name, types)) continue;
    Tcl_ListObjAppendElement(nullptr, result, ChildPath(pathPtr, name, c->nameLength));
  }
  Pakvol_FsindexListFree(children);
  return TCL_OK;
}

// ---------------------------------------------------------------------------
// Changing the tree
// ---------------------------------------------------------------------------

// Open files at or below an index path: unlinked (deleted) or moved.
void FilesBelow(PakvolMount* m, const char* path, const char* newPath) {
  size_t n = std::strlen(path);
  Tcl_HashSearch search;
  ObjRef moved(Tcl_NewListObj(0, nullptr));
  for (Tcl_HashEntry* h = Tcl_FirstHashEntry(&m->files, &search); h != nullptr;) {
    const char* key = static_cast<const char*>(Tcl_GetHashKey(&m->files, h));
    Tcl_HashEntry* next = Tcl_NextHashEntry(&search);
    if (std::strncmp(key, path, n) == 0 && (key[n] == '\0' || key[n] == '/' || n == 0)) {
      PakvolMountFile* f = static_cast<PakvolMountFile*>(Tcl_GetHashValue(h));
      if (newPath) {
        ObjRef to(Tcl_NewStringObj(newPath, -1));
        Tcl_AppendToObj(to.get(), key + n, -1);
        PakvolObjAssign(&f->path, to.get());
        f->changed = true;
        Tcl_ListObjAppendElement(
            nullptr, moved.get(),
            Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(reinterpret_cast<intptr_t>(f))));
      } else {
        PakvolObjAssign(&f->path, nullptr);
      }
      Tcl_DeleteHashEntry(h);
    }
    h = next;
  }
  Tcl_Size count = 0;
  Tcl_Obj** items = nullptr;
  Tcl_ListObjGetElements(nullptr, moved.get(), &count, &items);
  for (Tcl_Size i = 0; i < count; i++) {
    Tcl_WideInt p = 0;
    Tcl_GetWideIntFromObj(nullptr, items[i], &p);
    PakvolMountFile* f = reinterpret_cast<PakvolMountFile*>(static_cast<intptr_t>(p));
    int isNew = 0;
    Tcl_HashEntry* h = Tcl_CreateHashEntry(&m->files, Tcl_GetString(f->path), &isNew);
    Tcl_SetHashValue(h, f);
  }
}

// The names of a directory's children, as a new list: taken before the
// directory changes.
Tcl_Obj* ChildNames(Pakvol_FsindexEntry* dir) {
  int count = 0;
  Pakvol_FsindexEntry** children = PakvolFsindexChildren(dir, &count);
  Tcl_Obj* names = Tcl_NewListObj(0, nullptr);
  for (int i = 0; i < count; i++) {
    Tcl_ListObjAppendElement(nullptr, names,
                             Tcl_NewStringObj(children[i]->name, children[i]->nameLength));
  }
  Pakvol_FsindexListFree(children);
  return names;
}

// Removes the entry at the index path and everything below it.
// EACCES unless every directory of the tree at the index path may be read,
// and searched where it holds entries (and written, when emptied): what a
// walk that copies the tree, or removes what it holds, needs. Else 0.
int TreeDenies(PakvolMount* m, Tcl_Obj* path, bool emptied) {
  if (Superuser()) return 0;
  Pakvol_FsindexEntry* e = PakvolMountEntry(m, path);
  if (e == nullptr || e->chunkCount >= 0) return 0;
  const char* p = Tcl_GetString(path);
  int need = 0400 | (e->dir.childCount == 0 ? 0 : emptied ? 0300 : 0100);
  if (!Permitted(m, p, true, need)) return EACCES;
  ObjRef names(ChildNames(e));
  Tcl_Obj** items = nullptr;
  Tcl_Size n = 0;
  Tcl_ListObjGetElements(nullptr, names.get(), &n, &items);
  for (Tcl_Size i = 0; i < n; i++) {
    ObjRef child(Join(p, Tcl_GetString(items[i])));
    if (int err = TreeDenies(m, child.get(), emptied)) return err;
  }
  return 0;
}

void RemoveTree(PakvolMount* m, Tcl_Obj* path) {
  Pakvol_FsindexEntry* e = PakvolMountEntry(m, path);
  if (e == nullptr) return;
  if (e->chunkCount < 0) {
    ObjRef names(ChildNames(e));
    Tcl_Obj** items = nullptr;
    Tcl_Size n = 0;
    Tcl_ListObjGetElements(nullptr, names.get(), &n, &items);
    for (Tcl_Size i = 0; i < n; i++) {
      ObjRef child(Join(Tcl_GetString(path), Tcl_GetString(items[i])));
      RemoveTree(m, child.get());
    }
  }
  ObjRef list(PakvolAttrsComponents(Tcl_GetString(path)));
  Pakvol_FsindexUnset(m->index, list.get());
}

// Copies the entry src (an index path) and what is below it to dst, sharing
// the pages.
bool CopyTree(PakvolMount* m, Tcl_Obj* src, Tcl_Obj* dst) {
  Pakvol_FsindexEntry* e = PakvolMountEntry(m, src);
  if (e == nullptr) return false;
  Tcl_HashEntry* h = Tcl_FindHashEntry(&m->files, Tcl_GetString(src));
  if (h) PakvolFileSync(static_cast<PakvolMountFile*>(Tcl_GetHashValue(h)));
  e = PakvolMountEntry(m, src);
  if (e->chunkCount >= 0) {
    if (!PakvolMountSetFile(m, dst, e->mtime, e->file.chunks, e->chunkCount)) return false;
    return true;
  }
  ObjRef list(PakvolAttrsComponents(Tcl_GetString(dst)));
  Pakvol_FsindexEntry* d = Pakvol_FsindexSet(m->index, list.get(), -1);
  if (d == nullptr) return false;
  d->mtime = e->mtime;
  ObjRef names(ChildNames(e));
  Tcl_Obj** items = nullptr;
  Tcl_Size n = 0;
  Tcl_ListObjGetElements(nullptr, names.get(), &n, &items);
  for (Tcl_Size i = 0; i < n; i++) {
    ObjRef from(Join(Tcl_GetString(src), Tcl_GetString(items[i])));
    ObjRef to(Join(Tcl_GetString(dst), Tcl_GetString(items[i])));
    if (!CopyTree(m, from.get(), to.get())) return false;
  }
  return true;
}

int CreateDirectory(Tcl_Obj* pathPtr) {
  Where w;
  if (!w.Find(pathPtr)) return Refuse(ENOENT);
  PakvolMount* m = w.mount;
  ObjRef real(Real(w, false, nullptr));
  if (real.get() == nullptr) return TCL_ERROR;
  if (PakvolMountEntry(m, real.get()) != nullptr) return Refuse(EEXIST);
  if (!m->writable) return Refuse(EROFS);
  ObjRef parent(Parent(Tcl_GetString(real.get())));
  Pakvol_FsindexEntry* p = PakvolMountEntry(m, parent.get());
  if (p == nullptr) return Refuse(ENOENT);
  if (p->chunkCount >= 0) return Refuse(ENOTDIR);
  if (int err = ParentDenies(m, Tcl_GetString(real.get()))) return Refuse(err);
  if (std::strlen(BaseName(Tcl_GetString(real.get()))) > PAKVOL_FSINDEX_MAX_NAME) {
    return Refuse(ENAMETOOLONG);
  }
  ObjRef list(PakvolAttrsComponents(Tcl_GetString(real.get())));
  Pakvol_FsindexEntry* d = Pakvol_FsindexSet(m->index, list.get(), -1);
  if (d == nullptr) return Refuse(EIO);
  d->mtime = std::time(nullptr);
  PakvolMountTouch(m, real.get());
  return 0;
}

int RemoveDirectory(Tcl_Obj* pathPtr, int recursive, Tcl_Obj** errorPtr) {
  Where w;
  if (!w.Find(pathPtr)) return Refuse(ENOENT);
  PakvolMount* m = w.mount;
  ObjRef real(Real(w, false, nullptr));
  int err = 0;
  Pakvol_FsindexEntry* e = real.get() ? PakvolMountEntry(m, real.get()) : nullptr;
  if (real.get() == nullptr || e == nullptr) {
    err = ENOENT;
  } else if (e->chunkCount >= 0) {
    err = ENOTDIR;
  } else if (*Tcl_GetString(real.get()) == '\0') {
    err = EBUSY;
  } else if (!m->writable) {
    err = EROFS;
  } else if (e->dir.childCount > 0 && !recursive) {
    err = EEXIST;
  } else if ((err = ParentDenies(m, Tcl_GetString(real.get()))) == 0 && e->dir.childCount > 0) {
    // What a removal that finds the directory not empty walks.
    err = TreeDenies(m, real.get(), true);
  }
  if (err) {
    if (errorPtr) {
      *errorPtr = pathPtr;
      Tcl_IncrRefCount(pathPtr);
    }
    return Refuse(err);
  }
  FilesBelow(m, Tcl_GetString(real.get()), nullptr);
  PakvolAttrsDrop(&m->attrs, Tcl_GetString(real.get()));
  RemoveTree(m, real.get());
  PakvolMountTouch(m, real.get());
  return 0;
}

int DeleteFile(Tcl_Obj* pathPtr) {
  Where w;
  if (!w.Find(pathPtr)) return Refuse(ENOENT);
  PakvolMount* m = w.mount;
  ObjRef real(Real(w, false, nullptr));
  if (real.get() == nullptr) return TCL_ERROR;
  Pakvol_FsindexEntry* e = PakvolMountEntry(m, real.get());
  if (e == nullptr) return Refuse(ENOENT);
  if (e->chunkCount < 0) return Refuse(EISDIR);
  if (!m->writable) return Refuse(EROFS);
  if (int err = ParentDenies(m, Tcl_GetString(real.get()))) return Refuse(err);
  FilesBelow(m, Tcl_GetString(real.get()), nullptr);
  PakvolAttrsDrop(&m->attrs, Tcl_GetString(real.get()));
  RemoveTree(m, real.get());
  PakvolMountTouch(m, real.get());
  return 0;
}

// Both paths in one mount (EXDEV otherwise), the source's entry not followed
// at its end; fills the index paths.
int SameMount(Tcl_Obj* src, Tcl_Obj* dst, Where& w, ObjRef* from, ObjRef* to) {
  Tcl_Obj* rel = nullptr;
  PakvolMount* other = PakvolFsLocate(dst, &rel);
  ObjRef hold(rel);
  if (other) PakvolMountRelease(other);
  if (!w.Find(src)) return EXDEV;
  if (other != w.mount) return EXDEV;
  *from = ObjRef(Real(w, false, nullptr));
  if (from->get() == nullptr) return Tcl_GetErrno();
  Tcl_Obj* dstReal = nullptr;
  PakvolResolved r =
      PakvolAttrsResolve(&w.mount->attrs, w.mount->index, Tcl_GetString(rel), false, &dstReal);
  *to = ObjRef(dstReal);
  if (r == kResolvedMissing) return ENOENT;
  if (r == kResolvedLoop) return ELOOP;
  if (!w.mount->writable) return EROFS;
  if (PakvolMountEntry(w.mount, from->get()) == nullptr) return ENOENT;
  // Into itself: no end to it.
  const char* a = Tcl_GetString(from->get());
  const char* b = Tcl_GetString(to->get());
  size_t n = std::strlen(a);
  if (std::strncmp(b, a, n) == 0 && (b[n] == '/' || (n == 0 && *b))) return EINVAL;
  ObjRef parent(Parent(Tcl_GetString(to->get())));
  Pakvol_FsindexEntry* p = PakvolMountEntry(w.mount, parent.get());
  if (p == nullptr) return ENOENT;
  if (p->chunkCount >= 0) return ENOTDIR;
  return 0;
}

// Makes room at dst for src's kind as rename(2) does.
int ClearTarget(PakvolMount* m, Tcl_Obj* from, Tcl_Obj* to) {
  Pakvol_FsindexEntry* s = PakvolMountEntry(m, from);
  Pakvol_FsindexEntry* d = PakvolMountEntry(m, to);
  const char* a = Tcl_GetString(from);
  const char* b = Tcl_GetString(to);
  if (d == nullptr) return 0;
  if (std::strcmp(a, b) == 0) return -1;
  if (d->chunkCount < 0 && s->chunkCount >= 0) return EISDIR;
  if (d->chunkCount >= 0 && s->chunkCount < 0) return ENOTDIR;
  if (d->chunkCount < 0 && d->dir.childCount > 0) return EEXIST;
  FilesBelow(m, b, nullptr);
  PakvolAttrsDrop(&m->attrs, b);
  RemoveTree(m, to);
  return 0;
}

int RenameFile(Tcl_Obj* src, Tcl_Obj* dst) {
  Where w;
  ObjRef from, to;
  if (int err = SameMount(src, dst, w, &from, &to)) return Refuse(err);
  PakvolMount* m = w.mount;
  int err = ParentDenies(m, Tcl_GetString(from.get()));
  if (err == 0) err = ParentDenies(m, Tcl_GetString(to.get()));
  if (err) return Refuse(err);
  err = ClearTarget(m, from.get(), to.get());
  if (err == -1) return 0;
  if (err) return Refuse(err);
  if (!CopyTree(m, from.get(), to.get())) return Refuse(EIO);
  FilesBelow(m, Tcl_GetString(from.get()), Tcl_GetString(to.get()));
  PakvolAttrsMove(&m->attrs, Tcl_GetString(from.get()), Tcl_GetString(to.get()));
  RemoveTree(m, from.get());
  PakvolMountTouch(m, from.get());
  PakvolMountTouch(m, to.get());
  return 0;
}

int CopyFile(Tcl_Obj* src, Tcl_Obj* dst) {
  Where w;
  ObjRef from, to;
  if (int err = SameMount(src, dst, w, &from, &to)) return Refuse(err);
  PakvolMount* m = w.mount;
  Pakvol_FsindexEntry* s = PakvolMountEntry(m, from.get());
  if (s->chunkCount < 0) return Refuse(EISDIR);
  if (!Permitted(m, Tcl_GetString(from.get()), false, 0400)) return Refuse(EACCES);
  if (int denied = ParentDenies(m, Tcl_GetString(to.get()))) return Refuse(denied);
  int err = ClearTarget(m, from.get(), to.get());
  if (err == -1) return Refuse(EEXIST);
  if (err) return Refuse(err);
  if (!CopyTree(m, from.get(), to.get())) return Refuse(EIO);
  PakvolAttrsCopy(&m->attrs, Tcl_GetString(from.get()), Tcl_GetString(to.get()));
  PakvolMountTouch(m, to.get());
  return 0;
}

int CopyDirectory(Tcl_Obj* src, Tcl_Obj* dst, Tcl_Obj** errorPtr) {
  Where w;
  ObjRef from, to;
  int err = SameMount(src, dst, w, &from, &to);
  if (err == 0 && PakvolMountEntry(w.mount, to.get()) != nullptr) err = EEXIST;
  if (err == 0) err = TreeDenies(w.mount, from.get(), false);
  if (err == 0) err = ParentDenies(w.mount, Tcl_GetString(to.get()));
  if (err == 0 && !CopyTree(w.mount, from.get(), to.get())) err = EIO;
  if (err) {
    if (errorPtr && err != EXDEV) {
      *errorPtr = dst;
      Tcl_IncrRefCount(dst);
    }
    return Refuse(err);
  }
  PakvolAttrsCopy(&w.mount->attrs, Tcl_GetString(from.get()), Tcl_GetString(to.get()));
  w.mount->dirty = true;
  return 0;
}

int Utime(Tcl_Obj* pathPtr, struct utimbuf* tval) {
  Where w;
  if (!w.Find(pathPtr)) return Fail(ENOENT);
  ObjRef real(Real(w, true, nullptr));
  if (real.get() == nullptr) return -1;
  Pakvol_FsindexEntry* e = PakvolMountEntry(w.mount, real.get());
  if (e == nullptr) return Fail(ENOENT);
  if (!w.mount->writable) return Fail(EROFS);
  Tcl_WideInt mtime = tval ? static_cast<Tcl_WideInt>(tval->modtime) : std::time(nullptr);
  e->mtime = mtime;
  Tcl_HashEntry* h = Tcl_FindHashEntry(&w.mount->files, Tcl_GetString(real.get()));
  if (h) {
    PakvolMountFile* f = static_cast<PakvolMountFile*>(Tcl_GetHashValue(h));
    f->mtime = mtime;
  }
  w.mount->dirty = true;
  return 0;
}

Tcl_Obj* Link(Tcl_Obj* pathPtr, Tcl_Obj* toPtr, int linkType) {
  if (toPtr != nullptr &&
      !(linkType & TCL_CREATE_HARD_LINK && !(linkType & TCL_CREATE_SYMBOLIC_LINK))) {
    // As the native filesystem makes a link for `file link`: to something
    // that exists, seen from the link's folder.
    Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(nullptr, pathPtr);
    Tcl_Obj* parts[2] = {Tcl_NewStringObj("..", 2), toPtr};
    ObjRef up(parts[0]);
    ObjRef target(Tcl_FSGetPathType(toPtr) == TCL_PATH_ABSOLUTE || normalized == nullptr
                      ? toPtr
                      : Tcl_FSJoinToPath(normalized, 2, parts));
    if (Tcl_FSAccess(target.get(), F_OK) != 0) {
      Tcl_SetErrno(ENOENT);
      return nullptr;
    }
  }
  return PakvolFsLink(pathPtr, toPtr, linkType);
}

}  // namespace

Tcl_Obj* PakvolFsLink(Tcl_Obj* pathPtr, Tcl_Obj* toPtr, int linkType) {
  Where w;
  if (!w.Find(pathPtr)) {
    Tcl_SetErrno(ENOENT);
    return nullptr;
  }
  PakvolMount* m = w.mount;
  ObjRef real(Real(w, false, nullptr));
  if (real.get() == nullptr) return nullptr;
  const char* r = Tcl_GetString(real.get());
  Pakvol_FsindexEntry* e = PakvolMountEntry(m, real.get());
  if (toPtr == nullptr) {
    if (e == nullptr) {
      Tcl_SetErrno(ENOENT);
      return nullptr;
    }
    if (!IsLink(m, r, e)) {
      Tcl_SetErrno(EINVAL);
      return nullptr;
    }
    Tcl_Obj* target = Tcl_DuplicateObj(PakvolAttrsLink(&m->attrs, r));
    Tcl_IncrRefCount(target);
    return target;
  }
  int err = 0;
  if ((linkType & TCL_CREATE_HARD_LINK) && !(linkType & TCL_CREATE_SYMBOLIC_LINK)) {
    err = EPERM;
  } else if (e != nullptr) {
    err = EEXIST;
  } else {
    err = CreateFile(m, real.get(), 0777 | Umask());
  }
  if (err) {
    Tcl_SetErrno(err);
    return nullptr;
  }
  PakvolAttrsSetLink(&m->attrs, r, toPtr);
  PakvolAttrsSetMode(&m->attrs, r, false, 0777);
  Tcl_IncrRefCount(toPtr);
  return toPtr;
}

namespace {

const char* const kAttributes[] = {"-group", "-owner", "-permissions", nullptr};

const char* const* FileAttrStrings(Tcl_Obj*, Tcl_Obj**) { return kAttributes; }

int FileAttrsGet(Tcl_Interp* interp, int index, Tcl_Obj* pathPtr, Tcl_Obj** objPtrRef) {
  Tcl_StatBuf* buf = Tcl_AllocStatBuf();
  int code = Stat(pathPtr, buf);
  int mode = static_cast<int>(buf->st_mode);
  ckfree(reinterpret_cast<char*>(buf));
  if (code != 0) {
    if (interp) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("could not read \"%s\": %s", Tcl_GetString(pathPtr),
                                             Tcl_PosixError(interp)));
    }
    return TCL_ERROR;
  }
  if (index == 2) {
    *objPtrRef = Tcl_ObjPrintf("%0#5o", mode & 0x7FFF);
  } else {
    *objPtrRef = Tcl_NewStringObj("root", -1);
  }
  return TCL_OK;
}

int FileAttrsSet(Tcl_Interp* interp, int index, Tcl_Obj* pathPtr, Tcl_Obj* objPtr) {
  Where w;
  if (!w.Find(pathPtr)) return TCL_ERROR;
  PakvolMount* m = w.mount;
  ObjRef real(Real(w, true, nullptr));
  Pakvol_FsindexEntry* e = real.get() ? PakvolMountEntry(m, real.get()) : nullptr;
  // -owner and -group may be "set" to what they read, as chown to the same
  // owner is allowed on disk.
  bool same = index != 2 && std::strcmp(Tcl_GetString(objPtr), "root") == 0;
  if (e != nullptr && same) return TCL_OK;
  int err = e == nullptr ? ENOENT : !m->writable ? EROFS : index != 2 ? EPERM : 0;
  if (err) {
    Tcl_SetErrno(err);
    if (interp) {
      Tcl_SetObjResult(interp,
                       Tcl_ObjPrintf("could not set %s of file \"%s\": %s", kAttributes[index] + 1,
                                     Tcl_GetString(pathPtr), Tcl_PosixError(interp)));
    }
    return TCL_ERROR;
  }
  const char* r = Tcl_GetString(real.get());
  bool isDir = e->chunkCount < 0;
  int mode = 0;
  if (PakvolAttrsParseMode(interp, objPtr, PakvolAttrsMode(&m->attrs, r, isDir), isDir, &mode) !=
      TCL_OK) {
    return TCL_ERROR;
  }
  PakvolAttrsSetMode(&m->attrs, r, isDir, mode);
  m->dirty = true;
  return TCL_OK;
}

int NormalizePath(Tcl_Interp*, Tcl_Obj* pathPtr, int nextCheckpoint) {
  if (tableCount == 0) return nextCheckpoint;
  Tcl_Size length = 0;
  const char* path = Tcl_GetStringFromObj(pathPtr, &length);
  const char* rest = nullptr;
  PakvolMount* m = InnermostRetained(path, length, &rest);
  if (m == nullptr) return nextCheckpoint;
  // Links of the archive on the way are followed, as the native filesystem
  // follows symbolic links (not the last component's), and "." and ".."
  // that a link's target brought in are taken as on disk: ".." after a
  // link is the parent of what it points to.
  PakvolStoreLock(&m->store);
  Tcl_Obj* whole = nullptr;
  // Only a path that resolves whole: one through a link that cannot be
  // followed (a loop of directories) keeps its components, by which its
  // reads see that.
  PakvolResolved all = m->mounted && m->attrs.links > 0
                           ? PakvolAttrsResolve(&m->attrs, m->index, rest, true, &whole)
                           : kResolvedMissing;
  ObjRef holdWhole(whole);
  if (all == kResolvedEntry && !Tcl_IsShared(pathPtr)) {
    ObjRef parts(PakvolAttrsComponents(rest));
    Tcl_Size n = 0;
    Tcl_Obj** comps = nullptr;
    Tcl_ListObjGetElements(nullptr, parts.get(), &n, &comps);
    ObjRef real(Tcl_NewObj());
    bool changed = false;
    bool literal = false;  // a link that cannot be followed: the rest as written
    for (Tcl_Size i = 0; i < n; i++) {
      const char* comp = Tcl_GetString(comps[i]);
      const char* r = Tcl_GetString(real.get());
      if (!literal && std::strcmp(comp, ".") == 0) {
        changed = true;
        continue;
      }
      if (!literal && std::strcmp(comp, "..") == 0 && *r) {
        real = ObjRef(Parent(r));
        changed = true;
        continue;
      }
      ObjRef next(Join(r, comp));
      if (!literal && i < n - 1) {
        Tcl_Obj* resolved = nullptr;
        PakvolResolved how =
            PakvolAttrsResolve(&m->attrs, m->index, Tcl_GetString(next.get()), true, &resolved);
        ObjRef hold(resolved);
        if (how == kResolvedEntry && PakvolMountEntry(m, resolved) != nullptr) {
          if (std::strcmp(Tcl_GetString(resolved), Tcl_GetString(next.get())) != 0) {
            changed = true;
          }
          next = ObjRef(resolved);
        } else {
          literal = true;
        }
      }
      real = next;
    }
    if (changed) {
      ObjRef full(Tcl_DuplicateObj(m->point));
      if (*Tcl_GetString(real.get())) {
        Tcl_Size k = 0;
        const char* p = Tcl_GetStringFromObj(full.get(), &k);
        if (k == 0 || p[k - 1] != '/') Tcl_AppendToObj(full.get(), "/", 1);
        Tcl_AppendObjToObj(full.get(), real.get());
      }
      Tcl_SetStringObj(pathPtr, Tcl_GetString(full.get()), -1);
      Tcl_GetStringFromObj(pathPtr, &length);
    }
  }
  PakvolStoreUnlock(&m->store);
  PakvolMountRelease(m);
  // Inside a mount nothing more is for the native filesystem to resolve.
  return static_cast<int>(length);
}

Tcl_Obj* FilesystemSeparator(Tcl_Obj*) { return Tcl_NewStringObj("/", 1); }

const Tcl_Filesystem kFilesystem = {
    "pakvol",
    sizeof(Tcl_Filesystem),
    TCL_FILESYSTEM_VERSION_1,
    PathInFilesystem,
    nullptr,  // dupInternalRep
    nullptr,  // freeInternalRep
    nullptr,  // internalToNormalized
    nullptr,  // createInternalRep
    NormalizePath,
    nullptr,  // filesystemPathType
    FilesystemSeparator,
    Stat,
    Access,
    OpenFileChannel,
    MatchInDirectory,
    Utime,
    Link,
    nullptr,  // listVolumes
    FileAttrStrings,
    FileAttrsGet,
    FileAttrsSet,
    CreateDirectory,
    RemoveDirectory,
    DeleteFile,
    CopyFile,
    RenameFile,
    CopyDirectory,
    Lstat,
    nullptr,  // loadFile: Tcl loads a copy
    nullptr,  // getCwd
    nullptr,  // chdir
};

const Tcl_Filesystem* Filesystem() { return &kFilesystem; }

// At exit, at the deletion of an interpreter and at the end of a thread:
// unmounts the mounts concerned, newest first, errors on stderr.
void UnmountWhere(Tcl_Interp* interp, Tcl_ThreadId thread) {
  while (true) {
    PakvolMount* m = nullptr;
    Tcl_MutexLock(&tableMutex);
    for (int i = tableCount - 1; i >= 0; i--) {
      if ((interp == nullptr || table[i]->interp == interp) &&
          (thread == nullptr || table[i]->owner == thread)) {
        m = table[i];
        PakvolMountRetain(m);
        break;
      }
    }
    Tcl_MutexUnlock(&tableMutex);
    if (m == nullptr) return;
    if (PakvolMountUnmount(m, nullptr) != TCL_OK) {
      std::fprintf(stderr, "vfs::pakvol: unmounting \"%s\" failed\n", Tcl_GetString(m->point));
    }
    PakvolMountRelease(m);
  }
}

void AtExit(ClientData) { UnmountWhere(nullptr, nullptr); }

}  // namespace

void PakvolFsInit() {
  Tcl_MutexLock(&tableMutex);
  if (!registered) {
    registered = 1;
    PakvolMountFileReady();
    Tcl_FSRegister(nullptr, Filesystem());
    Tcl_CreateExitHandler(AtExit, nullptr);
  }
  Tcl_MutexUnlock(&tableMutex);
}

void PakvolFsUnmountWhere(Tcl_Interp* interp, Tcl_ThreadId thread) { UnmountWhere(interp, thread); }

int PakvolFsAdd(Tcl_Interp* interp, PakvolMount* mount) {
  Tcl_MutexLock(&tableMutex);
  for (int i = 0; i < tableCount; i++) {
    if (std::strcmp(Tcl_GetString(table[i]->point), Tcl_GetString(mount->point)) == 0) {
      Tcl_MutexUnlock(&tableMutex);
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("mount point \"%s\" is already mounted",
                                             Tcl_GetString(mount->point)));
      return TCL_ERROR;
    }
  }
  if (tableCount == tableCapacity) {
    tableCapacity = tableCapacity ? 2 * tableCapacity : 8;
    table = static_cast<PakvolMount**>(
        PakvolRealloc(table, sizeof(PakvolMount*) * static_cast<size_t>(tableCapacity)));
  }
  table[tableCount++] = mount;
  mount->mounted = true;
  Tcl_MutexUnlock(&tableMutex);
  ForgetFolders();
  Tcl_FSMountsChanged(nullptr);
  return TCL_OK;
}

void PakvolFsRemove(PakvolMount* mount) {
  Tcl_MutexLock(&tableMutex);
  for (int i = 0; i < tableCount; i++) {
    if (table[i] == mount) {
      std::memmove(table + i, table + i + 1, sizeof(PakvolMount*) * (tableCount - i - 1));
      tableCount--;
      break;
    }
  }
  Tcl_MutexUnlock(&tableMutex);
  ForgetFolders();
  Tcl_FSMountsChanged(nullptr);
}

PakvolMount* PakvolFsFind(Tcl_Obj* normalized) {
  PakvolMount* found = nullptr;
  Tcl_ThreadId self = Tcl_GetCurrentThread();
  Tcl_MutexLock(&tableMutex);
  for (int i = 0; i < tableCount; i++) {
    if ((!table[i]->ownerOnly || table[i]->owner == self) &&
        std::strcmp(Tcl_GetString(table[i]->point), Tcl_GetString(normalized)) == 0) {
      found = table[i];
      PakvolMountRetain(found);
      break;
    }
  }
  Tcl_MutexUnlock(&tableMutex);
  return found;
}

// The innermost mount of a normalized path, with a count, and the path below
// its mount point (new); NULL when in none.
static PakvolMount* LocateNormalized(Tcl_Obj* normalized, Tcl_Obj** relative) {
  Tcl_Size length = 0;
  const char* p = Tcl_GetStringFromObj(normalized, &length);
  const char* rest = nullptr;
  PakvolMount* m = InnermostRetained(p, length, &rest);
  if (m) *relative = Tcl_NewStringObj(rest, static_cast<int>(length - (rest - p)));
  return m;
}

// Whether an absolute path names what it says without normalizing: no ".",
// "..", empty component or trailing slash.
bool Plain(const char* p) {
  if (*p != '/') return false;
  for (const char* c = p; *c; c++) {
    if (c[0] != '/') continue;
    if (c[1] == '/' || c[1] == '\0') return c == p && c[1] == '\0';
    if (c[1] == '.' && (c[2] == '/' || c[2] == '\0')) return false;
    if (c[1] == '.' && c[2] == '.' && (c[3] == '/' || c[3] == '\0')) return false;
  }
  return true;
}

PakvolMount* PakvolFsLocateLiteral(Tcl_Obj* path, Tcl_Obj** relative) {
  if (tableCount == 0) return nullptr;
  if (!Plain(Tcl_GetString(path))) return PakvolFsLocate(path, relative);
  return LocateNormalized(path, relative);
}

PakvolMount* PakvolFsLocate(Tcl_Obj* path, Tcl_Obj** relative) {
  if (tableCount == 0) return nullptr;
  if (Plain(Tcl_GetString(path))) {
    // As written when that names the mount the normalized path would: the
    // mount holds no links, by which normalizing could reach a mount nested
    // elsewhere in it.
    PakvolMount* m = LocateNormalized(path, relative);
    if (m != nullptr && m->attrs.links == 0) return m;
    if (m != nullptr) {
      ObjRef drop(*relative);
      *relative = nullptr;
      PakvolMountRelease(m);
    }
  }
  Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(nullptr, path);
  if (normalized == nullptr) return nullptr;
  return LocateNormalized(normalized, relative);
}

Tcl_Obj* PakvolFsMountPoints(Tcl_Interp* interp) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  Tcl_MutexLock(&tableMutex);
  for (int i = tableCount - 1; i >= 0; i--) {
    if (interp == nullptr || table[i]->interp == interp) {
      Tcl_ListObjAppendElement(nullptr, list, table[i]->point);
    }
  }
  Tcl_MutexUnlock(&tableMutex);
  return list;
}
