// ::pakvol::signalhook (signalHook.h).

#include "signalHook.h"

#include <signal.h>

#include <atomic>
#include <cstring>

#include "common.h"

namespace {

const char kAssocKey[] = "pakvol::signalhook";

#ifndef _WIN32

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
const char* const kSignalNames[] = {"SIGINT", "SIGTERM", "SIGHUP"};
const int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
const int kHookSlots = 16;

#endif

// The hook of one interpreter, its assoc data. Freed through
// Tcl_EventuallyFree, since its script may remove it while it runs.
struct PakvolSignalHook {
  Tcl_Interp* interp;
  Tcl_Obj* script;         // one reference; never empty
  Tcl_AsyncHandler async;  // made in the interpreter's thread, or NULL
  int slot;                // its place in the tables below, or -1
  int holding;             // its script returned break for the caught signal
};

#ifndef _WIN32

// Read by the signal handler, which calls only async-signal-safe functions
// and lock-free atomics: each slot's asynchronous handler, and whether it has
// yet to run for the caught signal.
std::atomic<Tcl_AsyncHandler> slotAsyncs[kHookSlots];
std::atomic<int> slotPending[kHookSlots];
// The signal being handled (0 when none), and how many hooks hold it.
std::atomic<int> caughtSignal{0};
std::atomic<int> holders{0};
struct sigaction previousActions[kSignalCount];
struct sigaction hookAction;
// Guards the slots' owners and the installation of the handler.
Tcl_Mutex hookMutex;
bool handlersInstalled = false;

int SignalIndex(int sig) {
  for (int k = 0; k < kSignalCount; k++) {
    if (kSignals[k] == sig) return k;
  }
  return -1;
}

// In the handler: the signal's previous action goes back and the signal is
// raised again, to be delivered when the handler returns.
void TakeCourseFromHandler(int sig) {
  int k = SignalIndex(sig);
  if (k >= 0) sigaction(sig, &previousActions[k], nullptr);
  raise(sig);
}

extern "C" void PakvolHookSignal(int sig) {
  int expected = 0;
  if (!caughtSignal.compare_exchange_strong(expected, sig)) {
    // A second signal while the first waits for its hooks: no more waiting.
    TakeCourseFromHandler(sig);
    return;
  }
  int marked = 0;
  for (int i = 0; i < kHookSlots; i++) {
    if (slotAsyncs[i].load() != nullptr) {
      slotPending[i].store(1);
      marked++;
    }
  }
  for (int i = 0; i < kHookSlots; i++) {
    Tcl_AsyncHandler async = slotAsyncs[i].load();
    // Tcl_AsyncMark, not Tcl 9's Tcl_AsyncMarkFromSignal: that one reaches
    // the interpreter through the notifier's thread only, so a script that
    // never enters the event loop would never run the hook.
    if (async != nullptr && slotPending[i].load()) Tcl_AsyncMark(async);
  }
  if (marked == 0) {
    caughtSignal.store(0);
    TakeCourseFromHandler(sig);
  }
}

void InstallHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  std::memset(&hookAction, 0, sizeof(hookAction));
  hookAction.sa_handler = PakvolHookSignal;
  sigemptyset(&hookAction.sa_mask);
  for (int k = 0; k < kSignalCount; k++) sigaddset(&hookAction.sa_mask, kSignals[k]);
  hookAction.sa_flags = SA_RESTART;
  for (int k = 0; k < kSignalCount; k++) {
    sigaction(kSignals[k], nullptr, &previousActions[k]);
    if (previousActions[k].sa_handler == SIG_IGN) continue;
    sigaction(kSignals[k], &hookAction, nullptr);
  }
}

// Outside the handler, once every hook has run and none holds the signal:
// the previous action goes back and the signal is raised, which ends the
// process unless that action was a handler that returns; ours then comes
// back for the next signal.
void MaybeTakeCourse() {
  int sig = caughtSignal.load();
  if (sig == 0 || holders.load() > 0) return;
  for (int i = 0; i < kHookSlots; i++) {
    if (slotPending[i].load()) return;
  }
  if (!caughtSignal.compare_exchange_strong(sig, 0)) return;
  int k = SignalIndex(sig);
  if (k < 0) return;
  sigaction(sig, &previousActions[k], nullptr);
  raise(sig);
  sigaction(sig, &hookAction, &previousActions[k]);
}

const char* SignalName(int sig) {
  int k = SignalIndex(sig);
  return k >= 0 ? kSignalNames[k] : "";
}

#endif  // _WIN32

#if TCL_MAJOR_VERSION > 8
void FreeHook(void* data) {
#else
void FreeHook(char* data) {
#endif
  PakvolSignalHook* hook = reinterpret_cast<PakvolSignalHook*>(data);
  if (hook->async != nullptr) Tcl_AsyncDelete(hook->async);
  if (hook->script != nullptr) Tcl_DecrRefCount(hook->script);
  PakvolFree(hook);
}

// Takes the hook out of the tables; it is freed once no script of it runs.
void RemoveHook(PakvolSignalHook* hook) {
#ifndef _WIN32
  if (hook->slot >= 0) {
    Tcl_MutexLock(&hookMutex);
    slotAsyncs[hook->slot].store(nullptr);
    slotPending[hook->slot].store(0);
    Tcl_MutexUnlock(&hookMutex);
    hook->slot = -1;
  }
  if (hook->holding) {
    hook->holding = 0;
    holders.fetch_sub(1);
  }
  MaybeTakeCourse();
#endif
  Tcl_EventuallyFree(hook, FreeHook);
}

#ifndef _WIN32

int HookAsync(ClientData data, Tcl_Interp*, int code) {
  PakvolSignalHook* hook = static_cast<PakvolSignalHook*>(data);
  int sig = caughtSignal.load();
  int slot = hook->slot;
  if (sig == 0 || slot < 0 || !slotPending[slot].load()) return code;
  Tcl_Interp* interp = hook->interp;
  Tcl_Preserve(interp);
  Tcl_Preserve(hook);
  Tcl_InterpState state = Tcl_SaveInterpState(interp, code);
  Tcl_Obj* command = Tcl_DuplicateObj(hook->script);
  Tcl_IncrRefCount(command);
  Tcl_AppendToObj(command, " ", 1);
  Tcl_AppendToObj(command, SignalName(sig), -1);
  Tcl_AllowExceptions(interp);
  // In the frame that was running, so that the script can see what it interrupted.
  int rc = Tcl_EvalObjEx(interp, command, 0);
  Tcl_DecrRefCount(command);
  if (rc == TCL_ERROR) {
    // Nothing is left to report it to: the process is about to end.
    Tcl_Channel err = Tcl_GetStdChannel(TCL_STDERR);
    Tcl_Obj* info = Tcl_GetVar2Ex(interp, "errorInfo", nullptr, TCL_GLOBAL_ONLY);
    if (err != nullptr) {
      Tcl_WriteChars(err, "pakvol signal hook: ", -1);
      if (info != nullptr) Tcl_WriteObj(err, info);
      Tcl_WriteChars(err, "\n", 1);
      Tcl_Flush(err);
    }
  }
  code = Tcl_RestoreInterpState(interp, state);
  if (hook->slot == slot) {
    if (rc == TCL_BREAK && !hook->holding) {
      hook->holding = 1;
      holders.fetch_add(1);
    }
    slotPending[slot].store(0);
  }
  Tcl_Release(hook);
  Tcl_Release(interp);
  MaybeTakeCourse();
  return code;
}

#endif  // _WIN32

void HookDeleted(ClientData data, Tcl_Interp*) { RemoveHook(static_cast<PakvolSignalHook*>(data)); }

// Sets the interpreter's script; an empty one removes the hook.
void SetHook(Tcl_Interp* interp, Tcl_Obj* script) {
  PakvolSignalHook* hook =
      static_cast<PakvolSignalHook*>(Tcl_GetAssocData(interp, kAssocKey, nullptr));
  Tcl_Size length = 0;
  Tcl_GetStringFromObj(script, &length);
  if (length == 0) {
    if (hook != nullptr) {
      Tcl_DeleteAssocData(interp, kAssocKey);
    }
    return;
  }
  if (hook != nullptr) {
    PakvolObjAssign(&hook->script, script);
    return;
  }
  hook = static_cast<PakvolSignalHook*>(PakvolAlloc(sizeof(PakvolSignalHook)));
  hook->interp = interp;
  hook->script = nullptr;
  PakvolObjAssign(&hook->script, script);
  hook->async = nullptr;
  hook->slot = -1;
  hook->holding = 0;
#ifndef _WIN32
  hook->async = Tcl_AsyncCreate(HookAsync, hook);
  Tcl_MutexLock(&hookMutex);
  InstallHandlers();
  for (int i = 0; i < kHookSlots; i++) {
    if (slotAsyncs[i].load() == nullptr) {
      hook->slot = i;
      slotPending[i].store(0);
      slotAsyncs[i].store(hook->async);
      break;
    }
  }
  Tcl_MutexUnlock(&hookMutex);
#endif
  Tcl_SetAssocData(interp, kAssocKey, HookDeleted, hook);
}

int SignalHookCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "?script?");
    return TCL_ERROR;
  }
  PakvolSignalHook* hook =
      static_cast<PakvolSignalHook*>(Tcl_GetAssocData(interp, kAssocKey, nullptr));
  if (objc == 2 && std::strcmp(Tcl_GetString(objv[1]), "-proceed") == 0) {
#ifndef _WIN32
    if (hook != nullptr && hook->holding) {
      hook->holding = 0;
      holders.fetch_sub(1);
      MaybeTakeCourse();
    }
#endif
    Tcl_ResetResult(interp);
    return TCL_OK;
  }
  if (objc == 2) {
    SetHook(interp, objv[1]);
    Tcl_ResetResult(interp);
    return TCL_OK;
  }
  if (hook != nullptr) Tcl_SetObjResult(interp, hook->script);
  return TCL_OK;
}

}  // namespace

extern "C" {

int Pakvol_InitSignalHookCmd(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "::pakvol::signalhook", SignalHookCmd, nullptr, nullptr);
  return TCL_OK;
}

}  // extern "C"
