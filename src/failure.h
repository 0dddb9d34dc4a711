// Why an operation of the library failed: a reason code that the library
// layer records where it sees the failure and that the command layer words,
// in one place, as the Tcl error code beside its fixed message.
//
// The library layer never touches an interpreter's result for this: it fills
// a Pakvol_Failure (held by the object, or passed in by the caller of a
// creation) and returns its usual NULL or -1. The command layer then calls
// Pakvol_FailureReport, which sets the message, the error code and, for a
// failed compression or decompression command, that command's own errorInfo
// and errorCode, and clears the record.
//
// Error codes (the first word is always PAKVOL):
//   NOARCHIVE                no archive found in the file
//   TRAILER ?detail?         damaged trailer
//   TABLES ?detail?          damaged digest/size tables
//   INDEX ?detail?           damaged index record (or index blob, ::pakvol::fsindex)
//   LOCKED                   another process (or object) writes the archive
//   BUSY                     read-only open cannot get a committed state
//   JOURNAL                  a rollback journal that fails its checks
//   IO ENAME message         I/O error with the POSIX code
//   TOOLARGE ?page?          a page record (or head, tail) would decode past the limit
//   DIGEST page              a decoded page does not match its digest
//   METHOD page              a record method this build does not know
//   PAGE page                a page record that cannot be decoded (damaged)
//   NOPAGE page              a page number that names no page
//   CLOSED                   the archive is closed
//   READONLY                 a new page for a read-only archive without an aside
//   FULL                     the archive holds as many pages as it can
//   MOVED where              the archive's path no longer names the file
//                            written (renamed over, moved away): `where` is
//                            where that file is now, "" when it has no name
//   FORMAT detail            an index of a layout this build cannot read
//                            (archiveRules.h)
//   THREAD detail            a page asked for on another thread than the
//                            object's own, which only that one can read
//                            (pagesShared.h)
//   HTTP what                a remote archive could not be read: `what` is
//                            the HTTP status (404) or a word for the
//                            transport's or the check's reason (CONNECT,
//                            TIMEOUT, TLS, CHANGED, NORANGES, ...; http.h)
// A failed command keeps its own error code instead.
#ifndef PAKVOL_FAILURE_H_
#define PAKVOL_FAILURE_H_

#include <tcl.h>

#include <climits>

extern "C" {

typedef enum Pakvol_Reason {
  PAKVOL_REASON_NONE = 0,
  PAKVOL_REASON_NOARCHIVE,
  PAKVOL_REASON_TRAILER,
  PAKVOL_REASON_TABLES,
  PAKVOL_REASON_INDEX,
  PAKVOL_REASON_LOCKED,
  PAKVOL_REASON_BUSY,
  PAKVOL_REASON_JOURNAL,
  PAKVOL_REASON_IO,
  PAKVOL_REASON_TOOLARGE,
  PAKVOL_REASON_DIGEST,
  PAKVOL_REASON_METHOD,
  PAKVOL_REASON_PAGE,
  PAKVOL_REASON_NOPAGE,
  PAKVOL_REASON_CLOSED,
  PAKVOL_REASON_READONLY,
  PAKVOL_REASON_FULL,
  // A compression or decompression command failed; `command` holds its error.
  PAKVOL_REASON_COMMAND,
  // A value given by the caller could not be parsed (a command list); the
  // code is Tcl's own for a bad list.
  PAKVOL_REASON_BADLIST,
  PAKVOL_REASON_MOVED,
  PAKVOL_REASON_FORMAT,
  PAKVOL_REASON_THREAD,
  // A remote archive's server or transport failed, or a response failed its
  // checks: `errnum` is the HTTP status when `detail` is NULL, else the
  // transport's code, and `detail` the word that names the reason.
  PAKVOL_REASON_HTTP
} Pakvol_Reason;

// The page of a failure that concerns no page (any int names a page asked for).
#define PAKVOL_NO_PAGE INT_MIN

// One failure; PAKVOL_FAILURE_INIT is none. Owns one reference to `command`
// and to `where`.
typedef struct Pakvol_Failure {
  int reason;        // a Pakvol_Reason
  int page;          // the page concerned, or PAKVOL_NO_PAGE
  int errnum;        // the POSIX error number of PAKVOL_REASON_IO (HTTP: see there)
  Tcl_Obj* command;  // {returnOptions message} of a failed command, or NULL
  // What exactly is damaged, in a few words ("a negative page size"), or
  // NULL; a static string. It ends the error code as one more word.
  const char* detail;
  // Of PAKVOL_REASON_MOVED: the path of the written file now, or NULL.
  Tcl_Obj* where;
} Pakvol_Failure;

#define PAKVOL_FAILURE_INIT \
  { PAKVOL_REASON_NONE, PAKVOL_NO_PAGE, 0, nullptr, nullptr, nullptr }

// Records `reason`, replacing what was recorded; `page` PAKVOL_NO_PAGE for none.
void Pakvol_FailureSet(Pakvol_Failure* failure, int reason, int page);
// Records an I/O error with the error number Tcl reports now (Tcl_GetErrno);
// EIO when it reports none.
void Pakvol_FailureSetIO(Pakvol_Failure* failure);
// Records the error that the last evaluation left in `interp` (which returned
// `code`): its return options and its message. The interpreter is not changed.
void Pakvol_FailureSetCommand(Pakvol_Failure* failure, Tcl_Interp* interp, int code);
// Records `reason` with `detail` (a static string saying what is damaged).
void Pakvol_FailureSetDetail(Pakvol_Failure* failure, int reason, const char* detail);
// Records `reason` only when nothing is recorded yet (a deeper layer said why).
void Pakvol_FailureSetUnlessKnown(Pakvol_Failure* failure, int reason, int page);
// Sets `page` on a recorded page-level reason that has none yet.
void Pakvol_FailureSetPage(Pakvol_Failure* failure, int page);
// Forgets the record.
void Pakvol_FailureClear(Pakvol_Failure* failure);
// Moves the record of `from` into `to` (replacing it) and clears `from`.
// Nothing happens when they are the same record.
void Pakvol_FailureMove(Pakvol_Failure* to, Pakvol_Failure* from);
// Copies the record of `from` into `to` (replacing it); `from` keeps its own.
void Pakvol_FailureCopy(Pakvol_Failure* to, const Pakvol_Failure* from);

// The error code of a record as a new list (count 0): {PAKVOL NAME ...}.
Tcl_Obj* Pakvol_FailureCode(const Pakvol_Failure* failure);
// Sets `message` as the result of `interp` with the record's error code, or,
// for a failed command, that command's return options (errorInfo, errorCode)
// followed by a line naming what ran it; clears the record; returns TCL_ERROR.
// A record without a reason gives the message alone.
int Pakvol_FailureReport(Tcl_Interp* interp, Pakvol_Failure* failure, const char* message);

}  // extern "C"

#endif  // PAKVOL_FAILURE_H_
