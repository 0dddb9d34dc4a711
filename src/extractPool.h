// ::pakvol::extractpool: the writers of the tool's extract, threads that
// write the files of an archive to disk while the calling thread walks the
// index, each file made, filled and finished through a folder handle's
// descriptor (folderCmd.h), so that no write follows a link. POSIX only:
// elsewhere the command is not made and extract writes on its own thread.
//
//   ::pakvol::extractpool pages ?threads?
//       -> handle; pages a pages handle whose pages every thread may read
//          (pagesShared.h; else an error, PAKVOL THREAD), threads the number
//          of writers, 1 to 16 (default: the cores, at most 16)
//   $h write folder temp name chunks size sparse mode mtime owner
//       queues a file: in the folder handle's folder, temp is made
//       exclusively (not following a link), filled with the bytes of chunks
//       ({page offset count ...}, read through the pages' shared cache and
//       checked as the pages object checks), with holes for its 64 KiB
//       blocks of zeros when sparse is true and then cut to size; given
//       owner ({} or {uid gid user group}, by name where known), mode (""
//       for none) and mtime through its descriptor, in that order; closed
//       and renamed over name. A failed file's temp is removed. Where the
//       system can, the file is made with no name instead (O_TMPFILE) and
//       linked as name once complete (as temp, renamed over name, when name
//       is taken): a killed run leaves nothing half written. Returns the
//       results of the files finished so far, as results does without a
//       wait; waits for the oldest file when as many as the queue holds
//       are unreported.
//   $h results ?wait?
//       -> the results not yet given of the files finished in order (with
//          wait true: of every queued file, waiting for them), each a list
//          {step errorName errorMessage ownerMessage}: step ok or the one
//          that failed (open, read, write, owner is never one, mode, time,
//          rename) or skipped (not tried: an earlier file found the target
//          full, ENOSPC, EDQUOT, EROFS, EFBIG or EIO); errorName and
//          errorMessage the system's reason as Tcl names it (empty for
//          read and skipped); ownerMessage the reason the owner could not
//          be given, or empty.
//   $h close    waits for the queued files and deletes the handle
// The pages object must stay open until the handle is closed.
#ifndef PAKVOL_EXTRACTPOOL_H_
#define PAKVOL_EXTRACTPOOL_H_

#include <tcl.h>

#ifndef _WIN32
#include <sys/types.h>

#include "common.h"

// For extract's walk in C (extractWalk.h): the same queue as write, fed and
// drained from C on the thread that made the handle.
struct ExtractPool;
// The pool of the handle named by handle, or NULL with an error left.
ExtractPool* Pakvol_ExtractPoolGet(Tcl_Interp* interp, Tcl_Obj* handle);
// A folder's descriptor that queued files share: a duplicate of fd, held
// once (NULL with errno set when it cannot be); each queued file holds it
// too, and the last release closes it.
struct ExtractDir;
ExtractDir* Pakvol_ExtractDirHold(int fd);
void Pakvol_ExtractDirRelease(ExtractDir* dir);
// How many are held in the process (each a descriptor), and how many
// folders extract may hold open at most, in each of its uses (folders
// left, folders of queued files): a quarter of RLIMIT_NOFILE, 4 to 256.
int Pakvol_ExtractDirsHeld();
int Pakvol_ExtractFdShare();
// A file to queue, as write takes it: its folder dir (held for the file),
// or when NULL dirFd (duplicated); temp and name are native names, chunks
// the page, offset, count triples; all copied.
struct Pakvol_ExtractFile {
  ExtractDir* dir;
  int dirFd;
  const char* temp;
  const char* name;
  const int* chunks;
  Tcl_Size chunkWords;
  Tcl_WideInt size;
  bool sparse;
  int mode;  // -1: none
  Tcl_WideInt mtime;
  bool hasOwner;
  uid_t uid;
  gid_t gid;
};
// The outcome of a finished file, in the order the files were queued: step
// as results names it (Pakvol_ExtractStepName), the system's errors or 0.
struct Pakvol_ExtractDone {
  int step;
  int error;
  int ownerError;
};
const char* Pakvol_ExtractStepName(int step);
// The IDs of owner words {uid gid user group} (Pakvol_FolderOwnerIds),
// remembered for the next file with the same words: the files of a tree
// mostly share one owner, whose names cost a lookup each. False with an
// error left.
struct Pakvol_ExtractOwnerCache {
  Tcl_Obj* last = nullptr;
  uid_t uid = 0;
  gid_t gid = 0;
};
bool Pakvol_ExtractOwnerIds(Tcl_Interp* interp, Pakvol_ExtractOwnerCache* cache, Tcl_Obj* owner,
                            uid_t* uid, gid_t* gid);
void Pakvol_ExtractOwnerCacheFree(Pakvol_ExtractOwnerCache* cache);
// Queues file, waiting for the oldest one when the queue is full; false
// (nothing queued, an error left) when the folder cannot be held. The
// outcomes of the files finished so far go to done (room for the queue's
// capacity, Pakvol_ExtractPoolCapacity), their count to *doneCount.
bool Pakvol_ExtractPoolQueue(Tcl_Interp* interp, ExtractPool* pool,
                             const Pakvol_ExtractFile& file, Pakvol_ExtractDone* done,
                             int* doneCount);
// The outcomes of the files finished so far, in order, at most the
// capacity, first waiting until there are waitFor of them (or no more
// queued; INT_MAX: every queued file); returns their count.
int Pakvol_ExtractPoolTake(ExtractPool* pool, int waitFor, Pakvol_ExtractDone* done);
int Pakvol_ExtractPoolCapacity(const ExtractPool* pool);
#endif

extern "C" {
int Pakvol_InitExtractPoolCmd(Tcl_Interp* interp);
}

#endif  // PAKVOL_EXTRACTPOOL_H_
