// Package entry point of vfs::pakvol::c: declares the package, creates the
// ::pakvol namespace and registers the three creation commands.
#ifndef PAKVOL_PAKVOL_H_
#define PAKVOL_PAKVOL_H_

#include <tcl.h>

#define PAKVOL_PACKAGE_NAME "vfs::pakvol::c"
// The version is the project's, from CMakeLists.txt, and reaches the
// compiler as a definition; it is written nowhere else.
#ifndef PAKVOL_PACKAGE_VERSION
#error "PAKVOL_PACKAGE_VERSION comes from the build (CMakeLists.txt's project version)"
#endif

extern "C" {

// Called by Tcl's `load`. Returns TCL_OK, or TCL_ERROR at the first failing
// step; the package is declared before anything else is created, so a later
// failure leaves it declared.
DLLEXPORT int Pakvol_Init(Tcl_Interp* interp);

}  // extern "C"

#endif  // PAKVOL_PAKVOL_H_
