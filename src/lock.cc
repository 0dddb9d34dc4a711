// Writer locks and syncs on the OS handles behind Tcl channels.

#include "lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common.h"

namespace {

// Each time the path turns out to name another file than the one locked, the
// open starts again; a path renamed over this often in a row is given up on.
const int kMaxReopens = 16;

int PakvolLockFd(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

bool PakvolSameFile(int fd, Tcl_Obj* path) {
  const char* native = static_cast<const char*>(Tcl_FSGetNativePath(path));
  struct stat byPath, byFd;
  if (native == nullptr) return true;  // not on the native filesystem: nothing to compare
  if (stat(native, &byPath) != 0 || fstat(fd, &byFd) != 0) return false;
  return byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

int PakvolChannelFd(Tcl_Channel channel) {
  ClientData handle = nullptr;
  if (Tcl_GetChannelHandle(channel, TCL_READABLE, &handle) != TCL_OK &&
      Tcl_GetChannelHandle(channel, TCL_WRITABLE, &handle) != TCL_OK) {
    return -1;
  }
  // Only native file channels get here; their handle is the descriptor itself.
  return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

Tcl_Channel PakvolOpenLocked(Tcl_Obj* path, const char* mode, int permissions,
                             PakvolOpenStatus* status) {
  for (int attempt = 0; attempt < kMaxReopens; attempt++) {
    Tcl_Channel channel = Tcl_FSOpenFileChannel(nullptr, path, mode, permissions);
    if (channel == nullptr) {
      status->Set(kOpenFailed, Tcl_GetErrno());
      return nullptr;
    }
    int fd = PakvolChannelFd(channel);
    if (fd < 0) return channel;  // no OS handle: no lock to take
    int error = PakvolLockFd(fd);
    if (error == 0 && PakvolSameFile(fd, path)) return channel;
    // Closing the channel releases the lock, if it was taken.
    Tcl_Close(nullptr, channel);
    if (error == EWOULDBLOCK) {
      status->Set(kOpenLocked);
      return nullptr;
    }
    if (error != 0) {
      status->Set(kOpenIO, error);
      return nullptr;
    }
    // Renamed or replaced while we locked it: whoever did so held the lock
    // on the old file, and the path now names another one.
  }
  status->Set(kOpenLocked);
  return nullptr;
}

int PakvolWriterHolds(Tcl_Channel channel) {
  int fd = PakvolChannelFd(channel);
  if (fd < 0) return 0;
  // A new open file of the same inode: a lock of this process's own channel
  // would not conflict with a probe of the same open file.
  char self[64];
  std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  int probe = open(self, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0) return 0;
  int rc;
  do {
    rc = flock(probe, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  bool held = rc != 0 && errno == EWOULDBLOCK;
  close(probe);  // releases the probe's lock with its open file
  return held ? 1 : 0;
}

bool PakvolSyncChannel(Tcl_Channel channel) {
  if (Tcl_Flush(channel) != TCL_OK) return false;
  return PakvolSyncFd(PakvolChannelFd(channel));
}

bool PakvolSyncFd(int fd) {
#ifdef PAKVOL_NO_DURABILITY
  fd = -1;  // the benchmark build that measures what syncs cost
#endif
  if (fd < 0) return true;
#if defined(__linux__)
  // The file's size is among what fdatasync writes, since reading needs it.
  int rc = fdatasync(fd);
#else
  int rc = fsync(fd);
#endif
  return rc == 0;
}

bool PakvolSyncFolderOf(Tcl_Obj* path) {
  const char* native = static_cast<const char*>(Tcl_FSGetNativePath(path));
#ifdef PAKVOL_NO_DURABILITY
  native = nullptr;
#endif
  if (native == nullptr) return true;
  const char* slash = std::strrchr(native, '/');
  char folder[PATH_MAX];
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else if (slash == native) {
    std::strcpy(folder, "/");
  } else {
    size_t length = static_cast<size_t>(slash - native);
    if (length >= sizeof(folder)) return false;
    std::memcpy(folder, native, length);
    folder[length] = '\0';
  }
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc = fsync(fd);
  int error = errno;
  close(fd);
  // Some filesystems cannot sync a folder at all; nothing more can be done there.
  if (rc != 0 && (error == EINVAL || error == ENOTSUP)) return true;
  errno = error;
  return rc == 0;
}

// ---------------------------------------------------------------------------
// Scratch files removed on a fatal signal. The table is read by the signal
// handler: entries are set and cleared with the signals blocked, and the
// handler calls only async-signal-safe functions (unlink, sigaction, raise).

namespace {

const int kScratchSlots = 16;
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
const int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Each slot: the scratch file's path and its journal's, or NULL.
char* scratchPaths[kScratchSlots][2];
struct sigaction previousActions[kSignalCount];
bool handlersInstalled = false;
// Held while a slot is taken or cleared, so that two threads never take the
// same free slot (one's paths would be lost) nor install the handlers twice.
// The handler takes no lock.
Tcl_Mutex scratchMutex;

void PakvolScratchSignal(int sig) {
  for (int i = 0; i < kScratchSlots; i++) {
    for (int j = 0; j < 2; j++) {
      if (scratchPaths[i][j] != nullptr) unlink(scratchPaths[i][j]);
    }
  }
  for (int k = 0; k < kSignalCount; k++) {
    if (kSignals[k] == sig) sigaction(sig, &previousActions[k], nullptr);
  }
  raise(sig);
}

void PakvolInstallScratchHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  for (int k = 0; k < kSignalCount; k++) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = PakvolScratchSignal;
    sigemptyset(&action.sa_mask);
    sigaction(kSignals[k], nullptr, &previousActions[k]);
    if (previousActions[k].sa_handler == SIG_IGN) continue;
    sigaction(kSignals[k], &action, nullptr);
  }
}

// Runs with the three signals blocked in this thread, so that the handler
// never runs here while a slot changes. A handler run by another thread
// meanwhile sees each path pointer either set or cleared, never half.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int k = 0; k < kSignalCount; k++) sigaddset(&set, kSignals[k]);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

char* PakvolCopyPath(const char* path, const char* suffix) {
  size_t a = std::strlen(path), b = std::strlen(suffix);
  char* copy = static_cast<char*>(PakvolAlloc(a + b + 1));
  std::memcpy(copy, path, a);
  std::memcpy(copy + a, suffix, b + 1);
  return copy;
}

}  // namespace

int PakvolScratchRegister(const char* nativePath) {
  char* paths[2] = {PakvolCopyPath(nativePath, ""), PakvolCopyPath(nativePath, "-journal")};
  SignalsBlocked blocked;
  Tcl_MutexLock(&scratchMutex);
  PakvolInstallScratchHandlers();
  for (int i = 0; i < kScratchSlots; i++) {
    if (scratchPaths[i][0] != nullptr) continue;
    scratchPaths[i][0] = paths[0];
    scratchPaths[i][1] = paths[1];
    Tcl_MutexUnlock(&scratchMutex);
    return i;
  }
  Tcl_MutexUnlock(&scratchMutex);
  PakvolFree(paths[0]);
  PakvolFree(paths[1]);
  return -1;
}

void PakvolScratchForget(int slot) {
  if (slot < 0 || slot >= kScratchSlots) return;
  char* paths[2];
  {
    SignalsBlocked blocked;
    Tcl_MutexLock(&scratchMutex);
    paths[0] = scratchPaths[slot][0];
    paths[1] = scratchPaths[slot][1];
    scratchPaths[slot][0] = scratchPaths[slot][1] = nullptr;
    Tcl_MutexUnlock(&scratchMutex);
  }
  PakvolFree(paths[0]);
  PakvolFree(paths[1]);
}

namespace {

// Renames from to to unless to exists (EEXIST). Native paths only; a path
// off the native filesystem is renamed by Tcl when to is missing.
int PakvolRenameNoReplace(Tcl_Obj* from, Tcl_Obj* to) {
  const char* nativeFrom = static_cast<const char*>(Tcl_FSGetNativePath(from));
  const char* nativeTo = static_cast<const char*>(Tcl_FSGetNativePath(to));
  if (nativeFrom == nullptr || nativeTo == nullptr) {
    if (Tcl_FSAccess(to, F_OK) == 0) {
      Tcl_SetErrno(EEXIST);
      return TCL_ERROR;
    }
    return Tcl_FSRenameFile(from, to);
  }
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (renameat2(AT_FDCWD, nativeFrom, AT_FDCWD, nativeTo, RENAME_NOREPLACE) == 0) return TCL_OK;
  if (errno != EINVAL && errno != ENOSYS) {
    Tcl_SetErrno(errno);
    return TCL_ERROR;
  }
#endif
  // A link fails on an existing name as the rename above does; a
  // filesystem without hard links is left the check before a rename.
  if (link(nativeFrom, nativeTo) == 0) {
    unlink(nativeFrom);
    return TCL_OK;
  }
  if (errno == EEXIST || access(nativeTo, F_OK) == 0) {
    Tcl_SetErrno(EEXIST);
    return TCL_ERROR;
  }
  return Tcl_FSRenameFile(from, to);
}

}  // namespace

int PakvolRenameForgetting(Tcl_Obj* from, Tcl_Obj* to, const int* slots, int count,
                           bool noReplace) {
  const int kMaxForgotten = 4;
  char* forgotten[2 * kMaxForgotten] = {};
  int code;
  {
    SignalsBlocked blocked;
    code = noReplace ? PakvolRenameNoReplace(from, to) : Tcl_FSRenameFile(from, to);
    Tcl_MutexLock(&scratchMutex);
    for (int i = 0; code == TCL_OK && i < count && i < kMaxForgotten; i++) {
      if (slots[i] < 0 || slots[i] >= kScratchSlots) continue;
      for (int j = 0; j < 2; j++) {
        forgotten[2 * i + j] = scratchPaths[slots[i]][j];
        scratchPaths[slots[i]][j] = nullptr;
      }
    }
    Tcl_MutexUnlock(&scratchMutex);
  }
  for (char* path : forgotten) {
    if (path != nullptr) PakvolFree(path);
  }
  return code;
}
