// ::pakvol::packtree: the per-file work of packing a planned tree into a
// writable mount, in C: each source file read with read(2) into pages that
// go to the mount's store (and its workers) as putfile's do, its index
// entry, time and mode set, and what the tool keeps of it noted, with no
// Tcl per file. The tool plans the tree and handles in Tcl the items that
// are not the usual case.
//
//   ::pakvol::packtree mountpoint items ?-clamp SECONDS? ?-state VAR?
//       ?-firsts VAR? ?-record VAR? ?-other CMD? ?-failed CMD?
//       ?-progress CMD?
//
// items is the tool's plan: {d real parts node} and {f real parts size
// mtime mode node}, node the source's stat dict with its seen dict (size,
// mtime, mtimens, ctime, ctimens) and its time as stored; other kinds of
// items, and items of those kinds where the mount or the source is not the
// usual case, go to {*}CMD item of -other, unchanged. See doc/commands.md.
#ifndef PAKVOL_PACKTREE_H_
#define PAKVOL_PACKTREE_H_

#include <tcl.h>

extern "C" {
// Creates ::pakvol::packtree in interp (POSIX only). TCL_OK.
int Pakvol_InitPackTreeCmd(Tcl_Interp* interp);
}

#endif  // PAKVOL_PACKTREE_H_
