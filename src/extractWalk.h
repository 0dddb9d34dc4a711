// ::pakvol::extractwalk: the loop of the tool's extract over an archive's
// walk, in C. It makes and enters the directories through folder
// descriptors (openat with O_NOFOLLOW: no write follows a link), queues the
// plain files for the writers of an extract pool (extractPool.h) and gives
// each directory its owner, mode and time once what it holds is written.
// What is more than a plain file, and every message, goes to the tool's
// Tcl (the ::pakvoltool::Walk* procedures of library/pakvoltool.tcl), so
// that extract reports as its loop in Tcl does. POSIX only: elsewhere the
// command is not made.
//
//   ::pakvol::extractwalk pool folder dir walk attrs owners nodes targets
//                         sameOwner keepSetId progress
//       pool       an extract pool on the archive's pages
//       folder     a folder handle on the extract folder, dir its path
//       walk       the walk of the layout: depth kind name mtime size chunks
//                  per entry, each directory before what it holds
//       attrs      path -> {mode M link L}, as StoredAttrs gives them
//       owners     path -> {uid gid user group}; nodes path -> node
//       targets    the paths that are the first name of a hard link
//       sameOwner  whether owners are given; keepSetId whether the set-ID
//                  bits of modes are kept
//       progress   whether ::pakvoltool::WalkProgress is called, at most
//                  ten times a second (and always once at the end)
// Returns when every file is written and every directory finished; an
// error of a call back (a full target) ends it, its queued files left to
// the pool.
#ifndef PAKVOL_EXTRACTWALK_H_
#define PAKVOL_EXTRACTWALK_H_

#include <tcl.h>

extern "C" {
int Pakvol_InitExtractWalkCmd(Tcl_Interp* interp);
}

#endif  // PAKVOL_EXTRACTWALK_H_
