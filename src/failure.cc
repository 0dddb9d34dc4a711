// Reason codes of library failures, and their wording as Tcl error codes.

#include "failure.h"

#include <cerrno>
#include <cstdio>

#include "common.h"

namespace {

// The second word of the error code of each reason, indexed by Pakvol_Reason.
const char* const kReasonNames[] = {nullptr, "NOARCHIVE", "TRAILER", "TABLES",   "INDEX",  "LOCKED",
                                    "BUSY",  "JOURNAL",   "IO",      "TOOLARGE", "DIGEST", "METHOD",
                                    "PAGE",  "NOPAGE",    "CLOSED",  "READONLY", "FULL",   nullptr,
                                    nullptr, "MOVED",     "FORMAT",  "THREAD",   "HTTP"};
// The table must follow the enum's order, as a reason is used directly as its index. It now has 23
// entries, 0 to PAKVOL_REASON_HTTP (22); a reason added to the enum but not here falls outside the
// count and is worded as NONE.
const int kReasonCount = static_cast<int>(sizeof(kReasonNames) / sizeof(kReasonNames[0]));

// Reasons whose error code names the page.
bool PakvolReasonHasPage(int reason) {
  // PAKVOL_REASON_COMMAND has no name in the table but belongs here: its page goes into the
  // errorInfo line of Pakvol_FailureReport, not into an error code.
  switch (reason) {
    case PAKVOL_REASON_TOOLARGE:
    case PAKVOL_REASON_DIGEST:
    case PAKVOL_REASON_METHOD:
    case PAKVOL_REASON_PAGE:
    case PAKVOL_REASON_NOPAGE:
    case PAKVOL_REASON_COMMAND: return true;
  }
  return false;
}

// Return options came with Tcl 8.5; on 8.4 a failed command gives its message
// alone.
bool PakvolHasReturnOptions() {
  // The version is asked of the running Tcl: 8.4 gives false, 8.5 and 9.0 give true.
  int major = 0, minor = 0;
  Tcl_GetVersion(&major, &minor, nullptr, nullptr);
  return major > 8 || (major == 8 && minor >= 5);
}

void PakvolAppendWord(Tcl_Obj* list, const char* word) {
  Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(word, -1));
}

}  // namespace

extern "C" {

// Clearing comes first, so the setters built on this one must fill in errnum, command or detail
// after the call, or they would be wiped.
void Pakvol_FailureSet(Pakvol_Failure* failure, int reason, int page) {
  Pakvol_FailureClear(failure);
  failure->reason = reason;
  failure->page = page;
}

void Pakvol_FailureSetIO(Pakvol_Failure* failure) {
  // Read before anything else, since releasing the old record's objects could change errno.
  int errnum = Tcl_GetErrno();
  Pakvol_FailureSet(failure, PAKVOL_REASON_IO, PAKVOL_NO_PAGE);
  failure->errnum = errnum != 0 ? errnum : EIO;
}

void Pakvol_FailureSetCommand(Pakvol_Failure* failure, Tcl_Interp* interp, int code) {
  Pakvol_FailureSet(failure, PAKVOL_REASON_COMMAND, PAKVOL_NO_PAGE);
  // The pair always has two elements, so that Pakvol_FailureReport finds the options at index 0 on
  // every Tcl. The page stays open for Pakvol_FailureSetPage to fill in.
  Tcl_Obj* words[2] = {nullptr, Tcl_GetObjResult(interp)};
  words[0] = PakvolHasReturnOptions() ? Tcl_GetReturnOptions(interp, code)
                                      : Tcl_NewStringObj("-code 1 -level 0", -1);
  PakvolObjAssign(&failure->command, Tcl_NewListObj(2, words));
}

void Pakvol_FailureSetDetail(Pakvol_Failure* failure, int reason, const char* detail) {
  Pakvol_FailureSet(failure, reason, PAKVOL_NO_PAGE);
  failure->detail = detail;
}

void Pakvol_FailureSetUnlessKnown(Pakvol_Failure* failure, int reason, int page) {
  if (failure->reason == PAKVOL_REASON_NONE) Pakvol_FailureSet(failure, reason, page);
}

void Pakvol_FailureSetPage(Pakvol_Failure* failure, int page) {
  // The first page wins: a DIGEST failure without a page takes 7 from a first call and keeps it
  // when a second one gives 9. An IO failure never takes one.
  if (PakvolReasonHasPage(failure->reason) && failure->page == PAKVOL_NO_PAGE) {
    failure->page = page;
  }
}

// The record must be initialised beforehand, since the object pointers it holds are released here.
void Pakvol_FailureClear(Pakvol_Failure* failure) {
  PakvolObjAssign(&failure->command, nullptr);
  PakvolObjAssign(&failure->where, nullptr);
  failure->reason = PAKVOL_REASON_NONE;
  failure->page = PAKVOL_NO_PAGE;
  failure->errnum = 0;
  failure->detail = nullptr;
}

void Pakvol_FailureMove(Pakvol_Failure* to, Pakvol_Failure* from) {
  // Without this test a move onto itself would clear the record before copying it.
  if (to == from) return;
  Pakvol_FailureClear(to);
  *to = *from;  // the references to `command` and `where` move with it
  // Both pointers are dropped before the clear, which would otherwise release the references that
  // `to` now owns.
  from->command = nullptr;
  from->where = nullptr;
  Pakvol_FailureClear(from);
}

void Pakvol_FailureCopy(Pakvol_Failure* to, const Pakvol_Failure* from) {
  if (to == from) return;
  Pakvol_FailureClear(to);
  to->reason = from->reason;
  to->page = from->page;
  to->errnum = from->errnum;
  to->detail = from->detail;
  // Each record needs its own reference; a plain struct copy would leave two owners sharing one.
  PakvolObjAssign(&to->command, from->command);
  PakvolObjAssign(&to->where, from->where);
}

Tcl_Obj* Pakvol_FailureCode(const Pakvol_Failure* failure) {
  Tcl_Obj* code = Tcl_NewListObj(0, nullptr);
  int reason = failure->reason;
  // Tested before the table lookup, where this reason has a null name and would come out as NONE.
  if (reason == PAKVOL_REASON_BADLIST) {
    // What Tcl's own list parser reports.
    PakvolAppendWord(code, "TCL");
    PakvolAppendWord(code, "VALUE");
    PakvolAppendWord(code, "LIST");
    return code;
  }
  if (reason <= PAKVOL_REASON_NONE || reason >= kReasonCount || kReasonNames[reason] == nullptr) {
    PakvolAppendWord(code, "NONE");
    return code;
  }
  PakvolAppendWord(code, "PAKVOL");
  PakvolAppendWord(code, kReasonNames[reason]);
  if (reason == PAKVOL_REASON_IO) {
    // Tcl names an error number only through errno itself.
    int saved = Tcl_GetErrno();
    // For ENOENT the code becomes PAKVOL IO ENOENT and the system's message; the caller's errno is
    // put back afterwards.
    Tcl_SetErrno(failure->errnum);
    PakvolAppendWord(code, Tcl_ErrnoId());
    Tcl_SetErrno(saved);
    PakvolAppendWord(code, Tcl_ErrnoMsg(failure->errnum));
  } else if (reason == PAKVOL_REASON_MOVED) {
    // The word is added even when no path is known, so the place of `where` in the list is fixed.
    Tcl_ListObjAppendElement(nullptr, code,
                             failure->where != nullptr ? failure->where : Tcl_NewObj());
  } else if (reason == PAKVOL_REASON_HTTP && failure->detail == nullptr) {
    // Status 404 gives PAKVOL HTTP 404; with a detail such as TIMEOUT the number is left out and
    // the detail follows below.
    Tcl_ListObjAppendElement(nullptr, code, Tcl_NewIntObj(failure->errnum));  // the status
  } else if (PakvolReasonHasPage(reason) && failure->page != PAKVOL_NO_PAGE) {
    Tcl_ListObjAppendElement(nullptr, code, Tcl_NewIntObj(failure->page));
  }
  if (failure->detail != nullptr) PakvolAppendWord(code, failure->detail);
  return code;
}

int Pakvol_FailureReport(Tcl_Interp* interp, Pakvol_Failure* failure, const char* message) {
  Tcl_Obj* options = nullptr;
  ObjRef command(failure->command);  // for the options, past the clear below
  // The options, and the values looked up in them, are borrowed from this list and stay valid only
  // while `command` holds it.
  if (command.get() != nullptr) Tcl_ListObjIndex(nullptr, command.get(), 0, &options);
  Tcl_Obj* errorCode = nullptr;
  Tcl_Obj* errorInfo = nullptr;
  if (options != nullptr && PakvolHasReturnOptions()) {
    ObjRef key(Tcl_NewStringObj("-errorcode", -1));
    // A key that is absent leaves its pointer null, and that part is then skipped below.
    Tcl_DictObjGet(nullptr, options, key.get(), &errorCode);
    key = ObjRef(Tcl_NewStringObj("-errorinfo", -1));
    Tcl_DictObjGet(nullptr, options, key.get(), &errorInfo);
  }
  // A clean error state, so that the errorInfo below starts with the message.
  Tcl_ResetResult(interp);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
  if (command.get() != nullptr) {
    // The command's own errorCode, and its errorInfo below a line that says
    // what ran it, as if its error had passed through this command.
    char where[80];
    if (failure->page != PAKVOL_NO_PAGE) {
      std::snprintf(where, sizeof(where), "\n    (the decompression command of page %d failed)\n",
                    failure->page);
    } else {
      std::snprintf(where, sizeof(where),
                    "\n    (the decompression command of the index record failed)\n");
    }
    Tcl_AddErrorInfo(interp, where);
    if (errorInfo != nullptr) Tcl_AppendObjToErrorInfo(interp, errorInfo);
    // Set after Tcl_ResetResult, which would have wiped the error code.
    if (errorCode != nullptr) Tcl_SetObjErrorCode(interp, errorCode);
  } else if (failure->reason != PAKVOL_REASON_NONE) {
    Tcl_SetObjErrorCode(interp, Pakvol_FailureCode(failure));
  }
  // Cleared last, as both branches above still read the record.
  Pakvol_FailureClear(failure);
  return TCL_ERROR;
}

}  // extern "C"
