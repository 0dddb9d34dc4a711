// Shared by the C++ units: the interpreter that unit_main made, with the stubs
// table bound to it.
#ifndef PAKVOL_TESTS_UNIT_SUPPORT_H_
#define PAKVOL_TESTS_UNIT_SUPPORT_H_

#include <tcl.h>

Tcl_Interp* PakvolUnitInterp();

#endif  // PAKVOL_TESTS_UNIT_SUPPORT_H_
