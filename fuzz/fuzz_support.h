// Shared by the fuzz targets: one interpreter with the extension initialised
// in it, a scratch file for archive bytes, and the bridge that runs one input
// through a target's Tcl procedure.
#ifndef PAKVOL_FUZZ_SUPPORT_H_
#define PAKVOL_FUZZ_SUPPORT_H_

#include <tcl.h>

#include <cstddef>
#include <cstdint>

// Creates the interpreter on first use, loads the extension and evaluates
// `script` (the target's procedures) once. Aborts when that fails.
Tcl_Interp* FuzzInterp(const char* script);

// Calls the Tcl procedure `proc` with the input as one byte-array argument
// and then frees every handle and channel the run left. A script error is an
// expected outcome; a call of `fuzzFail msg` from the script aborts the
// process so that libFuzzer records the input.
void FuzzRun(Tcl_Interp* interp, const char* proc, const uint8_t* data, size_t size);

#endif  // PAKVOL_FUZZ_SUPPORT_H_
