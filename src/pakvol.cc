// Package entry point.

#include "pakvol.h"

#include "extractPool.h"
#include "extractWalk.h"
#include "folderCmd.h"
#include "fsindexCmd.h"
#include "httpCmd.h"
#include "lockCmd.h"
#include "mountCmd.h"
#include "packTree.h"
#include "pagesCmd.h"
#include "readerchannel.h"
#include "signalHook.h"

extern "C" {

int Pakvol_Init(Tcl_Interp* interp) {
  // The oldest Tcl whose functions the library calls: 8.5, for
  // Tcl_SaveInterpState, dicts, Tcl_TruncateChannel, Tcl_ObjPrintf and
  // Tcl_GetReturnOptions (an 8.4 interpreter has no such slots in its stubs
  // table, and a call would jump through nothing). A Tcl 9 build uses Tcl
  // 9's table and asks for Tcl 9. A refusal leaves Tcl's own message.
#if TCL_MAJOR_VERSION > 8
  if (Tcl_InitStubs(interp, "9.0", 0) == nullptr) return TCL_ERROR;
#else
  if (Tcl_InitStubs(interp, "8.5", 0) == nullptr) return TCL_ERROR;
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
  if (Pakvol_InitExtractPoolCmd(interp) != TCL_OK) return TCL_ERROR;
  if (Pakvol_InitExtractWalkCmd(interp) != TCL_OK) return TCL_ERROR;
  if (Pakvol_InitSignalHookCmd(interp) != TCL_OK) return TCL_ERROR;
  if (Pakvol_InitHttpCmd(interp) != TCL_OK) return TCL_ERROR;
  if (Pakvol_InitMountCmd(interp) != TCL_OK) return TCL_ERROR;
  if (Pakvol_InitPackTreeCmd(interp) != TCL_OK) return TCL_ERROR;
  return TCL_OK;
}

}  // extern "C"
