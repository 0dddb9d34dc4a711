// Package entry point.

#include "pakvol.h"

#include "folderCmd.h"
#include "fsindexCmd.h"
#include "lockCmd.h"
#include "mountCmd.h"
#include "pagesCmd.h"
#include "readerchannel.h"
#include "signalHook.h"

extern "C" {

int Pakvol_Init(Tcl_Interp* interp) {
  // The interpreter must offer the 8.4 stubs table or a later compatible one;
  // a Tcl 9 build asks for the same floor as a range, which Tcl 9 satisfies.
#if TCL_MAJOR_VERSION > 8
  if (Tcl_InitStubs(interp, "8.4-", 0) == nullptr) return TCL_ERROR;
#else
  if (Tcl_InitStubs(interp, "8.4", 0) == nullptr) return TCL_ERROR;
#endif
  if (Tcl_PkgProvideEx(interp, PAKVOL_PACKAGE_NAME, PAKVOL_PACKAGE_VERSION, nullptr) != TCL_OK) {
    return TCL_ERROR;
  }
  if (Tcl_EvalEx(interp, "namespace eval ::pakvol {}", -1, TCL_EVAL_GLOBAL | TCL_EVAL_DIRECT) !=
      TCL_OK) {
    return TCL_ERROR;
  }
  if (Pakvol_InitPagesCmd(interp) != TCL_OK) return TCL_ERROR;
  if (Pakvol_InitFsindexCmd(interp) != TCL_OK) return TCL_ERROR;
  if (Pakvol_InitReaderchannelCmd(interp) != TCL_OK) return TCL_ERROR;
  if (Pakvol_InitLockCmd(interp) != TCL_OK) return TCL_ERROR;
  if (Pakvol_InitFolderCmd(interp) != TCL_OK) return TCL_ERROR;
  if (Pakvol_InitSignalHookCmd(interp) != TCL_OK) return TCL_ERROR;
  if (Pakvol_InitMountCmd(interp) != TCL_OK) return TCL_ERROR;
  return TCL_OK;
}

}  // extern "C"
