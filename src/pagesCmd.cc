// placeholder: filled in by the module's own change.
#include "pagesCmd.h"
extern "C" int Pakvol_InitPagesCmd(Tcl_Interp*) { return TCL_OK; }
