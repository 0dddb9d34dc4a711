// The mounted filesystem: a Tcl_Filesystem registered once per process, and
// the process-wide table of mounts it serves.
//
// A mount point is any path, kept normalized; the longest mount point that
// holds a path wins, so mounts nest. Paths outside every mount cost one look
// in the table and return -1 from pathInFilesystem. Every thread sees every
// mount, except a mount that runs compression commands (Tcl scripts), which
// is seen only by the thread that made it. The table is guarded by one
// Tcl_Mutex; a mount's own state by its store's lock (mountStore.h).
//
// Ownership (in common.h's words): the table owns each mount until it is
// unmounted; channels on its files hold counts that keep the record (not the
// archive, which unmount closes) until the last one closes.
#ifndef PAKVOL_MOUNTFS_H_
#define PAKVOL_MOUNTFS_H_

#include <tcl.h>

#include "fsindex.h"
#include "mountAttrs.h"
#include "mountFile.h"
#include "mountStore.h"

// Registers the filesystem (once per process) and the exit callbacks.
void PakvolFsInit();
// Unmounts, newest first, the mounts made by interp (any when NULL) in
// thread (any when NULL); errors go to stderr. What exit, the deletion of an
// interpreter and the end of a thread call.
void PakvolFsUnmountWhere(Tcl_Interp* interp, Tcl_ThreadId thread);
// Enters a mount into the table (and Tcl_FSMountsChanged). TCL_ERROR when the
// mount point is taken.
int PakvolFsAdd(Tcl_Interp* interp, PakvolMount* mount);
// Takes the mount out of the table (and Tcl_FSMountsChanged).
void PakvolFsRemove(PakvolMount* mount);
// The mount whose mount point is exactly the normalized path, or NULL; a
// count is taken on it for the caller to release with PakvolMountRelease.
PakvolMount* PakvolFsFind(Tcl_Obj* normalized);
// The mount holding a path (any form) and its path below the mount point as
// a new string ("" for the mount point); NULL when in none. Takes a count.
PakvolMount* PakvolFsLocate(Tcl_Obj* path, Tcl_Obj** relative);
// As PakvolFsLocate, for a path taken as it is written when it is absolute
// and plain (no ".", "..", empty component): so that links on its way are
// seen, which normalizing would follow.
PakvolMount* PakvolFsLocateLiteral(Tcl_Obj* path, Tcl_Obj** relative);
// The mounts of this thread's interpreter `interp` (any when NULL), newest first, each
// with a count taken: a new list of their mount points.
Tcl_Obj* PakvolFsMountPoints(Tcl_Interp* interp);

// Makes (toPtr given) or reads a link as the filesystem's link operation
// does, without its check that the target exists (a script's link may point
// at nothing); the result carries a reference for the caller, or NULL with
// errno set.
Tcl_Obj* PakvolFsLink(Tcl_Obj* pathPtr, Tcl_Obj* toPtr, int linkType);

#endif  // PAKVOL_MOUNTFS_H_
