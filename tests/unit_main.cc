// Test driver for the C++ units: makes one interpreter and binds the stubs
// table to it, so that module code compiled against the stubs can run here.

#include <gtest/gtest.h>
#include <tcl.h>

#undef Tcl_InitStubs  // tcl.h maps it to the core's check; the units need the stub library's.

#include "unit_support.h"

static Tcl_Interp* unitInterp = nullptr;

Tcl_Interp* PakvolUnitInterp() { return unitInterp; }

int main(int argc, char** argv) {
  Tcl_FindExecutable(argv[0]);
  unitInterp = Tcl_CreateInterp();
#if TCL_MAJOR_VERSION > 8
  // Tcl 9's stub library also checks the headers' version and stubs layout.
  const char* bound = Tcl_InitStubs(
      unitInterp, "8.4-", (TCL_MAJOR_VERSION << 8) | (TCL_MINOR_VERSION << 16), TCL_STUB_MAGIC);
#else
  const char* bound = Tcl_InitStubs(unitInterp, "8.4", 0);
#endif
  if (bound == nullptr) {
    fprintf(stderr, "cannot initialise the Tcl stubs table\n");
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  Tcl_DeleteInterp(unitInterp);
  return rc;
}
