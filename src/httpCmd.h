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

extern "C" {
int Pakvol_InitHttpCmd(Tcl_Interp* interp);
}

#endif  // PAKVOL_HTTPCMD_H_
