// ::pakvol::extractpool: the writers of the tool's extract, threads that
// write the files of an archive to disk while the calling thread walks the
// index, each file made, filled and finished through a folder handle's
// descriptor (folderCmd.h), so that no write follows a link. POSIX only:
// elsewhere the command is not made and extract writes on its own thread.
//
//   ::pakvol::extractpool pages ?threads?
//       -> handle; pages a pages handle whose pages every thread may read
//          (pagesShared.h; else an error, PAKVOL THREAD), threads the number
//          of writers, 1 to 16 (default: the cores, at most 4)
//   $h write folder temp name chunks size sparse mode mtime owner
//       queues a file: in the folder handle's folder, temp is made
//       exclusively (not following a link), filled with the bytes of chunks
//       ({page offset count ...}, read through the pages' shared cache and
//       checked as the pages object checks), with holes for its 64 KiB
//       blocks of zeros when sparse is true and then cut to size; given
//       owner ({} or {uid gid user group}, by name where known), mode (""
//       for none) and mtime through its descriptor, in that order; closed
//       and renamed over name. A failed file's temp is removed. Returns the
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

extern "C" {
int Pakvol_InitExtractPoolCmd(Tcl_Interp* interp);
}

#endif  // PAKVOL_EXTRACTPOOL_H_
