// placeholder: filled in by the module's own change.
#include "fsindexCmd.h"
extern "C" int Pakvol_InitFsindexCmd(Tcl_Interp*) { return TCL_OK; }
