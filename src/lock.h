// One writer per archive file, and the syncs that make written bytes durable.
//
// A writer holds an exclusive flock(2) lock on the open file for its whole
// life. flock rather than fcntl: an fcntl lock belongs to the process and
// vanishes when any other descriptor of the same file in the process is
// closed (a probe, a reader of the same archive); a flock lock belongs to the
// one open file and goes only with it. Two opens of one file conflict even in
// one process, so a second writer object is refused there too.
//
// Channels without an OS handle (files of a Tcl-level filesystem) can be
// neither locked nor synced: both are skipped for them and count as done.
//
// This module owns no state; the pages object keeps its locked channel, and
// the ::pakvol::lock command (lockCmd) keeps its own.
#ifndef PAKVOL_LOCK_H_
#define PAKVOL_LOCK_H_

#include <tcl.h>

// Why opening (or locking, or recovering) an archive failed. The library
// layer returns one of these; the command layer words it.
enum PakvolOpenFailure {
  kOpenOk = 0,
  kOpenFailed,   // the file cannot be opened, or holds no archive
  kOpenLocked,   // another process (or object) is writing the file
  kOpenBusy,     // read-only: no committed state could be had while it is written
  kOpenJournal,  // a rollback journal that fails its checks
  kOpenIO        // an I/O error; posixError holds its errno
};

struct PakvolOpenStatus {
  PakvolOpenFailure failure = kOpenOk;
  int posixError = 0;
  const char* detail = nullptr;  // a static text saying more, or NULL
  void Set(PakvolOpenFailure f, int error = 0) {
    failure = f;
    posixError = error;
    detail = nullptr;
  }
};

// The OS file descriptor behind a channel, or -1 when it has none.
int PakvolChannelFd(Tcl_Channel channel);

// Opens `path` with the Tcl open mode `mode` (permissions `permissions` when
// it creates the file) and takes the writer's lock on it. When the path was
// renamed or replaced between the open and the lock, the file now named by
// the path is opened and locked instead. Returns the channel, or NULL with the
// reason in *status (kOpenLocked when another holder has the lock).
Tcl_Channel PakvolOpenLocked(Tcl_Obj* path, const char* mode, int permissions,
                             PakvolOpenStatus* status);

// Whether another open file holds the writer's lock of the file open on
// `channel`: a shared, non-blocking probe through a descriptor of its own,
// released at once. 0 for a channel without an OS handle.
int PakvolWriterHolds(Tcl_Channel channel);

// Whether `path` still names the file open on descriptor `fd` (device and
// inode); true for a path that is not on the native filesystem.
bool PakvolSameFile(int fd, Tcl_Obj* path);

// Flushes the channel and forces its bytes to the disk; true when done (or
// when the channel has no OS handle), false with errno set otherwise.
bool PakvolSyncChannel(Tcl_Channel channel);
// The same for a descriptor (-1: nothing to do), without a flush.
bool PakvolSyncFd(int fd);

// Forces the folder holding `path` to the disk, so that a file created,
// renamed or removed there stays so after a power cut. True when done or
// when the path is not on the native filesystem.
bool PakvolSyncFolderOf(Tcl_Obj* path);

// Scratch files that the process removes (with their journals) when it is
// ended by SIGINT, SIGTERM or SIGHUP: the handler unlinks them, puts back
// the signal's previous action and raises the signal again, so the process
// ends as it would have. Signals that were ignored stay ignored. Register
// returns a slot for Forget, or -1 when all slots are taken.
int PakvolScratchRegister(const char* nativePath);
void PakvolScratchForget(int slot);
// Renames `from` over `to` and forgets the scratch slots given (-1 for
// none) with the signals blocked, so that no signal can see the rename done
// and the slots still set (and remove what now is the renamed file). With
// noReplace the rename fails with EEXIST when `to` exists, atomically where
// the system can (renameat2, else a hard link and an unlink).
int PakvolRenameForgetting(Tcl_Obj* from, Tcl_Obj* to, const int* slots, int count,
                           bool noReplace = false);

#endif  // PAKVOL_LOCK_H_
