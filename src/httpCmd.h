// ::pakvol::httpsource: a remote byte source (http.h) of its own, to read an
// archive's bytes over HTTP(S) or from an S3-style store without a pages
// object, and to see what the reads cost.
//
//   ::pakvol::httpsource address ?-option value ...?  -> handle
//   handle size | read offset count | prefetch offset count | identity
//          | stats | close
//
// The options and the error codes are in doc/remote.md.
#ifndef PAKVOL_HTTPCMD_H_
#define PAKVOL_HTTPCMD_H_

#include <tcl.h>

#include "failure.h"
#include "source.h"

// For the pages store's remote archives (pagesCmd): opens `address` with
// the options of ::pakvol::httpsource in `optionList` (a list, or NULL for
// none). TCL_OK with *source (the caller's) and *name (a new value: the
// address as messages show it, without secrets); else TCL_ERROR with the
// message and error code of ::pakvol::httpsource in interp.
int PakvolHttpOpenNamed(Tcl_Interp* interp, Tcl_Obj* address, Tcl_Obj* optionList,
                        PakvolSource** source, Tcl_Obj** name);
// "cannot VERB ADDRESS: REASON" for a failure of a remote source, with the
// failure's error code (cleared); TCL_ERROR.
int PakvolHttpReport(Tcl_Interp* interp, const char* verb, const char* address,
                     Pakvol_Failure* failure);
// What a remote source has done, as the handles' `stats` show it: a new
// dictionary value.
Tcl_Obj* PakvolHttpStatsObj(PakvolSource* source);

extern "C" {
int Pakvol_InitHttpCmd(Tcl_Interp* interp);
}

#endif  // PAKVOL_HTTPCMD_H_
