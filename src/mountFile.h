// Open files of a mount and the channel type of its files.
//
// Every channel opened on one path shares one open file, as file descriptors
// share an inode. An open file holds the chunk list of its content and one
// page of it in memory (its window): reads and writes go through the window
// when they fall into it, else through the chunks. A window that fills is
// stored whole as a page; the last, short piece of a file is stored when the
// last channel on it closes and at each commit: only the bytes from the first
// one written on (the rest stays in the chunks it was in, unless that page
// already holds 32 pieces), into the shared buffer when they are small, a
// piece that goes on where the file's last piece ends in the shared buffer
// lengthening it. So no value larger than a page is in memory per open file,
// and appending to a file stores about what was appended.
//
// The channel type "pakvolfile" is readable, writable, seekable and
// truncatable; an event handler is called at once, as on a disk file.
//
// Ownership (in common.h's words): the mount's table of open files owns each
// open file while it is on a path; a channel holds a count on its open file
// and on its mount. Everything here REQUIRES the mount's lock held unless it
// says otherwise.
#ifndef PAKVOL_MOUNTFILE_H_
#define PAKVOL_MOUNTFILE_H_

#include <tcl.h>

#include "fsindex.h"
#include "mountAttrs.h"
#include "mountStore.h"

struct PakvolMountFile;

// The record of one mount, shared by the filesystem (mountFs) and the open
// files; its fields other than refCount are guarded by store.mutex.
struct PakvolMount {
  Tcl_Obj* point;      // normalized mount point, one reference
  Tcl_ThreadId owner;  // the thread that mounted it
  bool ownerOnly;      // custom compression: only the owner sees it
  Tcl_Interp* interp;  // the interpreter that mounted it
  int refCount;        // the table's, and one per channel
  bool mounted;        // false once unmounted
  PakvolMountStore store;
  Pakvol_Fsindex* index;  // owned
  PakvolAttrs attrs;
  Tcl_HashTable files;      // index path -> PakvolMountFile*
  Tcl_HashTable channels;   // the channels on its files: instance -> Tcl_Channel
  Tcl_HashTable pendingAt;  // index paths whose chunks may name the shared buffer
  bool writable;
  bool commitOnClose;
  int pageSize;
  int small;
  int maxPageSize;  // recorded at each commit
  bool dirty;
  int dev;
  // The mounting interpreter is being deleted while channels of the mount
  // are open: the close of the last one unmounts, after Tcl has flushed it.
  bool unmountWhenClosed;
  // The deletion callback of the interpreter and the thread-exit handler
  // are registered (each holds a count).
  bool interpHook;
  bool threadHook;
};

struct PakvolMountFile {
  PakvolMount* mount;
  Tcl_Obj* path;  // the index path, one reference; NULL once unlinked
  int channels;   // channels open on it
  Tcl_WideInt size;
  int* chunks;  // page, offset, size: 3 x chunkCount integers
  int chunkCount;
  int chunkCapacity;
  Tcl_WideInt* starts;  // file offset of each chunk, chunkCount + 1 entries
  Tcl_WideInt mtime;
  bool changed;             // written since the index entry was last set
  Tcl_WideInt windowStart;  // -1: no window
  PakvolBytes window;
  bool windowDirty;
  int dirtyFrom;  // bytes of the window as stored in the chunks
};

// The open file of the index path (a file entry, or a new file when create),
// made from its index entry when no channel is open on it. NULL with a POSIX
// error number in *err.
PakvolMountFile* PakvolFileFor(PakvolMount* mount, Tcl_Obj* path, int* err);
// Bytes of the file; 0 or a POSIX error number. With a plan, the pieces that
// committed pages hold are listed there for PakvolStoreReadPlan rather than
// copied.
int PakvolFileRead(PakvolMountFile* f, Tcl_WideInt pos, int count, unsigned char* out,
                   PakvolReadPlan* plan = nullptr);
int PakvolFileWrite(PakvolMountFile* f, Tcl_WideInt pos, const unsigned char* data, int count);
int PakvolFileTruncate(PakvolMountFile* f, Tcl_WideInt length);
// Stores the window and sets the index entry (for a file still on a path).
// 0 or a POSIX error number.
int PakvolFileSync(PakvolMountFile* f);
// Gives every chunk that names the shared buffer the page it became.
void PakvolFileRenumber(PakvolMountFile* f, int page);
// Frees an open file that no channel holds any more.
void PakvolFileFree(PakvolMountFile* f);

// A channel on the open file: access TCL_READABLE | TCL_WRITABLE, append for
// O_APPEND. Holds a count on the file and on the mount. It takes over
// nameFd, a descriptor for its name from PakvolFileNameDescriptor (made
// before the lock is taken, as it asks the system), or -1.
Tcl_Channel PakvolFileChannel(PakvolMountFile* f, int access, bool append, int nameFd);
// A new descriptor for a channel's name, or -1. REQUIRES: nothing.
int PakvolFileNameDescriptor();

// Closes the channels on the mount's files that this thread holds in the
// mount's interpreter. REQUIRES: the lock not held.
void PakvolFileCloseChannels(PakvolMount* mount);

// The channel type of files of a mount.
extern const Tcl_ChannelType pakvolFileChannelType;

// The record's count and the mount-level operations that open files and the
// filesystem share.
// Creates the module's process-wide mutexes on this thread, before any
// other thread can lock them (common.h, PakvolMutexReady).
void PakvolMountFileReady();
void PakvolMountRetain(PakvolMount* mount);
void PakvolMountRelease(PakvolMount* mount);

// The mount-level operations the filesystem and the commands share, with the
// mount's lock held.
// Small piece into the shared buffer, renumbering what named it when the
// buffer is flushed first. 0 or a POSIX error number.
int PakvolMountPack(PakvolMount* mount, const unsigned char* bytes, int length, int chunk[3]);
// The shared buffer becomes a page, and every chunk that named it names that
// page. 0 or a POSIX error number.
int PakvolMountFlush(PakvolMount* mount);
// Stores what the open files hold, flushes, exports and commits. TCL_OK, or
// TCL_ERROR with the message in interp (when given).
int PakvolMountCommit(PakvolMount* mount, Tcl_Interp* interp);
// The index entry of an index path, or NULL.
Pakvol_FsindexEntry* PakvolMountEntry(PakvolMount* mount, Tcl_Obj* path);
// Ends a mount: out of the table, what open files hold stored, the shared
// buffer a page, the index exported and the archive closed (committed when
// writable). Channels still open on its files fail with EIO from then on.
// TCL_OK with the end offset as the result of interp (when given), or
// TCL_ERROR with the message; the mount ends all the same. Defined in
// mountCmd.cc.
int PakvolMountUnmount(PakvolMount* mount, Tcl_Interp* interp);
// Sets the time of the directory that holds the index path to now.
void PakvolMountTouch(PakvolMount* mount, Tcl_Obj* path);
// Sets a file entry from a chunk list; false when the index refuses it.
bool PakvolMountSetFile(PakvolMount* mount, Tcl_Obj* path, Tcl_WideInt mtime, const int* chunks,
                        int chunkCount);

#endif  // PAKVOL_MOUNTFILE_H_
