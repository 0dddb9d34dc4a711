/* A small compiled extension for the tests of one-file applications: it is
 * stored inside a wrapped executable and loaded from there. */
#include <tcl.h>

static int HelloCmd(void* clientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  (void)clientData;
  (void)objc;
  (void)objv;
  Tcl_SetObjResult(interp, Tcl_NewStringObj("hello from a compiled extension", -1));
  return TCL_OK;
}

#ifdef __cplusplus
extern "C"
#endif
__attribute__((visibility("default"))) int Wrapext_Init(Tcl_Interp* interp) {
#if TCL_MAJOR_VERSION > 8
  if (Tcl_InitStubs(interp, "8.6-", 0) == NULL) return TCL_ERROR;
#else
  if (Tcl_InitStubs(interp, "8.6", 0) == NULL) return TCL_ERROR;
#endif
  Tcl_CreateObjCommand(interp, "wrapext::hello", HelloCmd, NULL, NULL);
  return Tcl_PkgProvide(interp, "wrapext", "1.0");
}
