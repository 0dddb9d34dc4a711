// The Tcl face of the filesystem index: ::pakvol::fsindex and its handles.
#ifndef PAKVOL_FSINDEXCMD_H_
#define PAKVOL_FSINDEXCMD_H_

#include <tcl.h>

extern "C" {

// Creates ::pakvol::fsindex in interp. Returns TCL_OK.
int Pakvol_InitFsindexCmd(Tcl_Interp* interp);

}  // extern "C"

#endif  // PAKVOL_FSINDEXCMD_H_
