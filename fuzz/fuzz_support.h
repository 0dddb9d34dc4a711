// Shared by the fuzz targets: one interpreter with the extension initialised
// in it, a scratch folder for archive bytes ($fuzzDir: in /dev/shm when
// writable, else /tmp, or in $FUZZ_TMPDIR), and the bridge that runs one input
// through a target's Tcl procedure. A target's script calls `fuzzReached` at
// its deepest check, when a run got there (a read compared with the model, a
// page compared with what its record promises...), which the reach driver
// counts; `fuzzZstd record` is libzstd's decoding of a record's first frame.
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
// expected outcome (printed with its errorInfo when FUZZ_VERBOSE is set); a
// call of `fuzzFail msg` from the script aborts the process so that
// libFuzzer records the input.
void FuzzRun(Tcl_Interp* interp, const char* proc, const uint8_t* data, size_t size);

// How many times the scripts called `fuzzReached` so far.
size_t FuzzReachedCount();

#endif  // PAKVOL_FUZZ_SUPPORT_H_
