// placeholder: filled in by the module's own change.
#include "readerchannel.h"
extern "C" int Pakvol_InitReaderchannelCmd(Tcl_Interp*) { return TCL_OK; }
