// pakvolsh: Tcl's shell with the pakvol core linked in, the runtime of an
// application shipped as one executable (`pakvol wrap`).
//
// When a pakvol archive follows the executable's own bytes, the runtime
// mounts it read-only with the executable's path as the mount point, before
// Tcl reads its script library, so that Tcl's library, the packages and the
// application all come from inside the file:
//
//   EXE/main.tcl          the application's main script, run with argv
//   EXE/lib/tclX.Y        Tcl's script library (tcl_library)
//   EXE/lib/tclX          Tcl's modules (tm)
//   EXE/lib/...           packages, found through auto_path
//
// The core is also a static package (`load {} Pakvol`), so interpreters and
// threads created later load it without a shared library; the mount's Tcl
// front (library/pakvol.tcl) is compiled in as well. An executable
// without an archive is a plain tclsh with the core inside.
//
// A damaged or unreadable archive ends the program with one line on stderr
// and exit status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <tcl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pakvolDriver.h"

extern "C" int Pakvol_Init(Tcl_Interp* interp);

namespace {

// The archive's trailer ends with this signature within the last 4096
// bytes of its file (a little data may follow the archive).
const char kSignature[] = "PKV0002";
const size_t kTailSearch = 4096;

std::string executable;  // the normalized path of this program
bool hasArchive = false;

// Whether a pakvol signature lies in the last bytes of the file at `path`.
bool EndsInArchive(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 16) {
    size_t n = st.st_size < static_cast<off_t>(kTailSearch) ? static_cast<size_t>(st.st_size)
                                                            : kTailSearch;
    char buffer[kTailSearch];
    ssize_t got = pread(fd, buffer, n, st.st_size - static_cast<off_t>(n));
    size_t length = sizeof kSignature - 1;
    for (ssize_t i = 0; got > 0 && i + static_cast<ssize_t>(length) <= got && !found; i++) {
      found = memcmp(buffer + i, kSignature, length) == 0;
    }
  }
  close(fd);
  return found;
}

// Mounts the archive at the executable's path and points Tcl at the script
// library inside it. Runs before Tcl_Init: only commands of Tcl's C core
// and of the pakvol core exist yet.
const char kMountScript[] =
    "apply {{exe} {\n"
    "    ::vfs::pakvol::Mount $exe $exe -readonly\n"
    "    set lib [file join $exe lib tcl[info tclversion]]\n"
    "    if {[file isdirectory $lib]} {\n"
    "        set ::tcl_library $lib\n"
    "        encoding dirs [list [file join $lib encoding]]\n"
    "    }\n"
    "}} ";

// After Tcl_Init: packages and modules are found in the archive only, under
// EXE/lib and in Tcl's library there, so that nothing installed on the
// machine (nor named by TCLLIBPATH) is read.
const char kAfterInitScript[] =
    "apply {{exe} {\n"
    "    set lib [file join $exe lib]\n"
    "    set modules [::tcl::tm::list]\n"
    "    set ::auto_path [list $lib]\n"
    "    set roots [list $lib]\n"
    "    if {[string match $exe/* $::tcl_library]} {\n"
    "        lappend ::auto_path $::tcl_library\n"
    "        lappend roots $::tcl_library\n"
    "    }\n"
    "    foreach path $modules {::tcl::tm::remove $path}\n"
    "    ::tcl::tm::roots $roots\n"
    "}} ";

int EvalWithExecutable(Tcl_Interp* interp, const char* script) {
  Tcl_Obj* command = Tcl_NewStringObj(script, -1);
  Tcl_IncrRefCount(command);
  Tcl_Obj* exe = Tcl_NewStringObj(executable.c_str(), -1);
  Tcl_IncrRefCount(exe);
  Tcl_ListObjAppendElement(nullptr, command, exe);
  Tcl_DecrRefCount(exe);
  int code = Tcl_EvalObjEx(interp, command, TCL_EVAL_GLOBAL);
  Tcl_DecrRefCount(command);
  return code;
}

// Ends the program with "NAME: MESSAGE" on stderr.
[[noreturn]] void Die(const char* what, Tcl_Interp* interp) {
  const char* name = strrchr(executable.c_str(), '/');
  name = name != nullptr ? name + 1 : executable.c_str();
  fprintf(stderr, "%s: %s: %s\n", name, what, Tcl_GetString(Tcl_GetObjResult(interp)));
  fflush(stderr);
  Tcl_Exit(1);
  abort();  // Tcl_Exit does not return
}

int AppInit(Tcl_Interp* interp) {
  Tcl_StaticPackage(nullptr, "Pakvol", Pakvol_Init, nullptr);
  if (hasArchive) {
    // The core and the mount's Tcl front are inside this file: the mount
    // works before Tcl's own script library is there.
    if (Pakvol_Init(interp) != TCL_OK) Die("cannot start the pakvol core", interp);
    if (Tcl_EvalEx(interp, kPakvolDriverScript, -1, TCL_EVAL_GLOBAL) != TCL_OK) {
      Die("cannot start the pakvol mount", interp);
    }
    if (EvalWithExecutable(interp, kMountScript) != TCL_OK) {
      Die("cannot read the archive inside it", interp);
    }
  }
  if (Tcl_Init(interp) != TCL_OK) {
    if (hasArchive) Die("cannot read Tcl's script library", interp);
    return TCL_ERROR;
  }
  if (hasArchive && EvalWithExecutable(interp, kAfterInitScript) != TCL_OK) {
    Die("cannot set up the package paths", interp);
  }
  Tcl_SetVar2(interp, "tcl_rcFileName", nullptr, "~/.tclshrc", TCL_GLOBAL_ONLY);
  return TCL_OK;
}

}  // namespace

int main(int argc, char** argv) {
  Tcl_FindExecutable(argv[0]);
  const char* self = Tcl_GetNameOfExecutable();
  if (self != nullptr) {
    executable = self;
    hasArchive = EndsInArchive(self);
  }
  if (hasArchive) {
    // The application's main script takes the place of a script named on
    // the command line: every argument goes to it as argv.
    std::string main = executable + "/main.tcl";
    Tcl_SetStartupScript(Tcl_NewStringObj(main.c_str(), -1), nullptr);
  }
  Tcl_Main(argc, argv, AppInit);
  return 0;
}
