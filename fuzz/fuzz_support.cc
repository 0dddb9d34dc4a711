#include "fuzz_support.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#undef Tcl_InitStubs  // the stub library's, which binds the table the module code uses

extern "C" int Pakvol_Init(Tcl_Interp* interp);

namespace {

// The proc every target may call when an invariant fails.
int FuzzFailCmd(ClientData, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
  fprintf(stderr, "fuzzFail: %s\n", objc > 1 ? Tcl_GetString(objv[1]) : "(no message)");
  abort();
}

// Helpers common to the targets' scripts.
const char kPrelude[] = R"TCL(
proc fuzzCleanup {} {
    foreach c [info commands ::pakvol::pageshandle*] { catch {rename $c {}} }
    foreach c [info commands ::pakvol::fsindexhandle*] { catch {rename $c {}} }
    foreach ch [chan names pakvolreader*] { catch {close $ch} }
}
proc fuzzWrite {path data} {
    set f [open $path wb]
    puts -nonewline $f $data
    close $f
}
)TCL";

// The scratch folder of this process, removed with what it holds at exit.
char fuzzDir[64];

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void RemoveFuzzDir() { nftw(fuzzDir, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

Tcl_Interp* FuzzInterp(const char* script) {
  static Tcl_Interp* interp = nullptr;
  if (interp) return interp;
  Tcl_FindExecutable("fuzz");
  interp = Tcl_CreateInterp();
  if (Tcl_InitStubs(interp, "8.4", 0) == nullptr || Tcl_Init(interp) != TCL_OK ||
      Pakvol_Init(interp) != TCL_OK) {
    fprintf(stderr, "fuzz setup: %s\n", Tcl_GetStringResult(interp));
    abort();
  }
  Tcl_CreateObjCommand(interp, "fuzzFail", FuzzFailCmd, nullptr, nullptr);
  // On a tmpfs when there is one: syncs cost nothing there, so targets that
  // write files stay CPU-bound.
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  snprintf(fuzzDir, sizeof fuzzDir, "%s/pakvol-fuzz-%d", base, (int)getpid());
  Tcl_SetVar(interp, "fuzzDir", fuzzDir, TCL_GLOBAL_ONLY);
  atexit(RemoveFuzzDir);
  if (Tcl_Eval(interp, kPrelude) != TCL_OK || Tcl_Eval(interp, "file mkdir $fuzzDir") != TCL_OK ||
      Tcl_Eval(interp, script) != TCL_OK) {
    fprintf(stderr, "fuzz setup: %s\n", Tcl_GetStringResult(interp));
    abort();
  }
  return interp;
}

void FuzzRun(Tcl_Interp* interp, const char* proc, const uint8_t* data, size_t size) {
  Tcl_Obj* words[2] = {Tcl_NewStringObj(proc, -1),
                       Tcl_NewByteArrayObj(data, static_cast<int>(size))};
  Tcl_IncrRefCount(words[0]);
  Tcl_IncrRefCount(words[1]);
  Tcl_EvalObjv(interp, 2, words, TCL_EVAL_GLOBAL);
  Tcl_DecrRefCount(words[0]);
  Tcl_DecrRefCount(words[1]);
  Tcl_Eval(interp, "fuzzCleanup");
  Tcl_ResetResult(interp);
}
