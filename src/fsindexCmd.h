// The Tcl face of the filesystem index: ::pakvol::fsindex ?binaryData?
// creates an index (empty, or imported from an export) together with a handle
// command "::pakvol::fsindexhandleN" that owns it; the handle's subcommands
// export, list, get, getmtime, set, setmtime, unset, delete, setmetadata,
// getmetadata and unsetmetadata turn words into calls of fsindex and
// fsindexIO and failures into fixed messages.
//
// Paths are strings split on "/" (a leading run of slashes is the component
// "/", other runs separate components, empty ones are dropped); the empty
// string names the root. The index lives exactly as long as its handle command: until
// `delete`, a rename to the empty string, or the interpreter's deletion.
#ifndef PAKVOL_FSINDEXCMD_H_
#define PAKVOL_FSINDEXCMD_H_

#include <tcl.h>

#include "fsindex.h"

extern "C" {

// Creates ::pakvol::fsindex in interp. Returns TCL_OK.
int Pakvol_InitFsindexCmd(Tcl_Interp* interp);

// The index owned by the handle command `name`, or NULL when there is no
// such command or it is not an index handle. Borrowed: valid while the
// command exists.
Pakvol_Fsindex* Pakvol_FsindexGetHandle(Tcl_Interp* interp, const char* name);

}  // extern "C"

#endif  // PAKVOL_FSINDEXCMD_H_
