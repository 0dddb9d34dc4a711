// ::pakvol::signalhook: a script that an interpreter runs when the process is
// asked to end (SIGINT, SIGTERM, SIGHUP), before the signal takes its course.
//
//   ::pakvol::signalhook            -> the interpreter's script, "" when none
//   ::pakvol::signalhook script     sets it ("" removes it)
//   ::pakvol::signalhook -proceed   lets a held signal take its course
//
// The signal handler only marks an asynchronous handler (Tcl_AsyncMark), so
// the script runs at the interpreter's next safe point, in the frame that was
// running there (`info level` sees what it interrupted), with the signal's
// name (SIGTERM ...) appended. When it returns, the signal's previous action
// is put back and the signal raised again, so the process ends as it would
// have; a script that returns with the code break holds the signal until
// `-proceed`. A second signal while the first is pending or held ends the
// process at once. Signals that were ignored when the first script was set
// stay ignored. POSIX only; elsewhere the command keeps the script and never
// runs it.
#ifndef PAKVOL_SIGNALHOOK_H_
#define PAKVOL_SIGNALHOOK_H_

#include <tcl.h>

extern "C" {
// Creates ::pakvol::signalhook in interp. Returns TCL_OK.
int Pakvol_InitSignalHookCmd(Tcl_Interp* interp);
}

#endif  // PAKVOL_SIGNALHOOK_H_
