// The Tcl face of the pages store: ::pakvol::pages and its handle commands.
#ifndef PAKVOL_PAGESCMD_H_
#define PAKVOL_PAGESCMD_H_

#include <tcl.h>

#include "pages.h"

extern "C" {

// Creates ::pakvol::pages in interp. Returns TCL_OK.
int Pakvol_InitPagesCmd(Tcl_Interp* interp);

// The pages object of the pages handle command `name`, or NULL when there is
// no such command or it is a command of another kind. The object is borrowed.
Pakvol_Pages* Pakvol_PagesGetHandle(Tcl_Interp* interp, const char* name);

}  // extern "C"

#endif  // PAKVOL_PAGESCMD_H_
