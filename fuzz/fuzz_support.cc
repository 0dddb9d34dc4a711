#include "fuzz_support.h"

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef TCL_SIZE_MAX  // Tcl 8.6's headers: lengths are int
typedef int Tcl_Size;
#endif

#undef Tcl_InitStubs  // the stub library's, which binds the table the module code uses

extern "C" int Pakvol_Init(Tcl_Interp* interp);
// The sanitizers' hook for a run they end; absent from builds without them.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

void RemoveFuzzDir();

// The proc every target may call when an invariant fails.
int FuzzFailCmd(ClientData, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
  fprintf(stderr, "fuzzFail: %s\n", objc > 1 ? Tcl_GetString(objv[1]) : "(no message)");
  RemoveFuzzDir();  // abort() runs no exit handler
  abort();
}

// Counts the calls of `fuzzReached`: how many runs got to a target's
// deepest check.
size_t reachedCount = 0;

int FuzzReachedCmd(ClientData, Tcl_Interp*, int, Tcl_Obj* const[]) {
  ++reachedCount;
  return TCL_OK;
}

// `fuzzZstd record ?limit?`: the first frame of record decoded by libzstd
// into one buffer of limit + 1 bytes (default limit 1 MiB), a model of the
// core's decoder, which grows its buffer as the frame decodes. Fails for a
// damaged or cut frame, and with "not modelled" for one of more than limit
// bytes. (libzstd's one-shot decoder is no model: it takes blocks larger than
// the frame's window allows, which the streaming decoder refuses.)
int FuzzZstdCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2 && objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "record ?limit?");
    return TCL_ERROR;
  }
  Tcl_Size n = 0;
  const unsigned char* in = Tcl_GetByteArrayFromObj(objv[1], &n);
  int limit = 1 << 20;
  if (objc == 3 && Tcl_GetIntFromObj(interp, objv[2], &limit) != TCL_OK) return TCL_ERROR;
  std::vector<unsigned char> out(static_cast<size_t>(limit) + 1);
  ZSTD_DStream* stream = ZSTD_createDStream();
  ZSTD_inBuffer input = {in, static_cast<size_t>(n), 0};
  ZSTD_outBuffer output = {out.data(), out.size(), 0};
  const char* failure = "damaged frame";
  for (;;) {
    size_t before = input.pos + output.pos;
    size_t status = ZSTD_decompressStream(stream, &output, &input);
    if (ZSTD_isError(status)) break;
    if (status == 0) {
      failure = output.pos > static_cast<size_t>(limit) ? "not modelled" : nullptr;
      break;
    }
    if (output.pos == output.size) {
      failure = "not modelled";
      break;
    }
    if (input.pos + output.pos == before) break;  // cut short
  }
  ZSTD_freeDStream(stream);
  // A frame that records its size must hold that much: libzstd does not
  // always check it (a recorded 16 MiB over an empty block passes), while
  // the core refuses a recorded size above its limit before decoding.
  unsigned long long recorded = ZSTD_getFrameContentSize(in, static_cast<size_t>(n));
  if (failure == nullptr && recorded != ZSTD_CONTENTSIZE_UNKNOWN &&
      recorded != ZSTD_CONTENTSIZE_ERROR && recorded != output.pos) {
    failure = recorded > static_cast<unsigned long long>(limit) ? "not modelled" : "damaged frame";
  }
  if (failure != nullptr) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(failure, -1));
    return TCL_ERROR;
  }
  Tcl_SetObjResult(interp, Tcl_NewByteArrayObj(out.data(), static_cast<Tcl_Size>(output.pos)));
  return TCL_OK;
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
char fuzzDir[4096];

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void RemoveFuzzDir() { nftw(fuzzDir, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// Removes the scratch folders that processes killed before their exit
// handlers ran (a timeout, a signal, libFuzzer's fork mode) left in base.
void RemoveOrphanedFuzzDirs(const char* base) {
  DIR* dir = opendir(base);
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    int pid = 0;
    char rest = 0;
    if (sscanf(entry->d_name, "pakvol-fuzz-%d%c", &pid, &rest) != 1 || pid <= 0) continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // its process is alive
    std::string path = std::string(base) + "/" + entry->d_name;
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  closedir(dir);
}

}  // namespace

Tcl_Interp* FuzzInterp(const char* script) {
  static Tcl_Interp* interp = nullptr;
  if (interp) return interp;
  Tcl_FindExecutable("fuzz");
  interp = Tcl_CreateInterp();
#if TCL_MAJOR_VERSION > 8
  // Tcl 9's stub library also checks the headers' version and stubs layout.
  const char* bound = Tcl_InitStubs(
      interp, "8.4-", (TCL_MAJOR_VERSION << 8) | (TCL_MINOR_VERSION << 16), TCL_STUB_MAGIC);
#else
  const char* bound = Tcl_InitStubs(interp, "8.4", 0);
#endif
  if (bound == nullptr || Tcl_Init(interp) != TCL_OK || Pakvol_Init(interp) != TCL_OK) {
    fprintf(stderr, "fuzz setup: %s\n", Tcl_GetStringResult(interp));
    abort();
  }
  Tcl_CreateObjCommand(interp, "fuzzFail", FuzzFailCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "fuzzReached", FuzzReachedCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "fuzzZstd", FuzzZstdCmd, nullptr, nullptr);
  // In memory where the system has a tmpfs at /dev/shm, so that the files
  // every input writes and deletes cost no disk writes.
  const char* base = getenv("FUZZ_TMPDIR");
  if (base == nullptr) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  snprintf(fuzzDir, sizeof fuzzDir, "%s/pakvol-fuzz-%d", base, (int)getpid());
  Tcl_SetVar(interp, "fuzzDir", fuzzDir, TCL_GLOBAL_ONLY);
  RemoveOrphanedFuzzDirs(base);
  atexit(RemoveFuzzDir);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(RemoveFuzzDir);
  if (Tcl_Eval(interp, kPrelude) != TCL_OK || Tcl_Eval(interp, "file mkdir $fuzzDir") != TCL_OK ||
      Tcl_Eval(interp, script) != TCL_OK) {
    fprintf(stderr, "fuzz setup: %s\n", Tcl_GetStringResult(interp));
    abort();
  }
  return interp;
}

void FuzzRun(Tcl_Interp* interp, const char* proc, const uint8_t* data, size_t size) {
  Tcl_Obj* words[2] = {Tcl_NewStringObj(proc, -1),
                       Tcl_NewByteArrayObj(data, static_cast<Tcl_Size>(size))};
  Tcl_IncrRefCount(words[0]);
  Tcl_IncrRefCount(words[1]);
  if (Tcl_EvalObjv(interp, 2, words, TCL_EVAL_GLOBAL) != TCL_OK && getenv("FUZZ_VERBOSE")) {
    fprintf(stderr, "%s\n", Tcl_GetVar(interp, "errorInfo", TCL_GLOBAL_ONLY));
  }
  Tcl_DecrRefCount(words[0]);
  Tcl_DecrRefCount(words[1]);
  Tcl_Eval(interp, "fuzzCleanup");
  Tcl_ResetResult(interp);
}

size_t FuzzReachedCount() { return reachedCount; }
