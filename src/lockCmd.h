// ::pakvol::lock and the wording of the reasons why an archive cannot be
// opened (lock.h), shared by the pages command.
//
//   ::pakvol::lock fileName  -> handle; takes the writer's lock on the file
//                               (on a lock file beside it when it is
//                               missing, which is not made), rolls back what
//                               a crashed writer left, and holds the lock
//                               until the handle's `release` (or deletion).
#ifndef PAKVOL_LOCKCMD_H_
#define PAKVOL_LOCKCMD_H_

#include <tcl.h>

#include "lock.h"

extern "C" {
int Pakvol_InitLockCmd(Tcl_Interp* interp);
}

// Sets the error code that says why `fileName` could not be opened:
// PAKVOL LOCKED, BUSY or JOURNAL with a sentence naming the file, or PAKVOL
// IO with the POSIX name and message. Leaves it alone for kOpenFailed.
void PakvolSetOpenErrorCode(Tcl_Interp* interp, Tcl_Obj* fileName, const PakvolOpenStatus& status);

#endif  // PAKVOL_LOCKCMD_H_
