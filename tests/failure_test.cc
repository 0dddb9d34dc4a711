/*
 * Checks how a failure record is filled, moved, turned into a Tcl error code and reported to an
 * interpreter. A record starts as PAKVOL_FAILURE_INIT, takes a reason and perhaps a page, an
 * errno, a path or a command's error, and is then read through CodeOf or handed to
 * Pakvol_FailureReport, which empties it. The tests that do not report a record clear it or move
 * it on, because it can hold Tcl objects.
 */
#include "failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common.h"
#include "unit_support.h"

namespace {

// The -errorcode or -errorinfo an error left in the interpreter.
std::string ReturnOption(Tcl_Interp* interp, const char* name) {
  // The value found belongs to this dictionary, which is released on return; the text is copied
  // into the result string before that.
  ObjRef options(Tcl_GetReturnOptions(interp, TCL_ERROR));
  ObjRef key(Tcl_NewStringObj(name, -1));
  Tcl_Obj* value = nullptr;
  Tcl_DictObjGet(nullptr, options.get(), key.get(), &value);
  return value == nullptr ? "(none)" : Tcl_GetString(value);
}

std::string CodeOf(const Pakvol_Failure& failure) {
  ObjRef code(Pakvol_FailureCode(&failure));
  return Tcl_GetString(code.get());
}

struct CodeCase {
  int reason;
  int page;
  const char* code;
};

// PAKVOL_NO_PAGE leaves the last word out, as the two TOOLARGE rows show, while NOPAGE prints -1
// like any other page. BADLIST carries Tcl's own code instead of one that begins with PAKVOL.
const CodeCase kCodeCases[] = {
    {PAKVOL_REASON_NOARCHIVE, PAKVOL_NO_PAGE, "PAKVOL NOARCHIVE"},
    {PAKVOL_REASON_TRAILER, PAKVOL_NO_PAGE, "PAKVOL TRAILER"},
    {PAKVOL_REASON_TABLES, PAKVOL_NO_PAGE, "PAKVOL TABLES"},
    {PAKVOL_REASON_INDEX, PAKVOL_NO_PAGE, "PAKVOL INDEX"},
    {PAKVOL_REASON_LOCKED, PAKVOL_NO_PAGE, "PAKVOL LOCKED"},
    {PAKVOL_REASON_BUSY, PAKVOL_NO_PAGE, "PAKVOL BUSY"},
    {PAKVOL_REASON_JOURNAL, PAKVOL_NO_PAGE, "PAKVOL JOURNAL"},
    {PAKVOL_REASON_TOOLARGE, 7, "PAKVOL TOOLARGE 7"},
    {PAKVOL_REASON_TOOLARGE, PAKVOL_NO_PAGE, "PAKVOL TOOLARGE"},
    {PAKVOL_REASON_DIGEST, 0, "PAKVOL DIGEST 0"},
    {PAKVOL_REASON_METHOD, 268435457, "PAKVOL METHOD 268435457"},
    {PAKVOL_REASON_PAGE, 3, "PAKVOL PAGE 3"},
    {PAKVOL_REASON_NOPAGE, -1, "PAKVOL NOPAGE -1"},
    {PAKVOL_REASON_CLOSED, 5, "PAKVOL CLOSED"},  // a page given to a reason without one
    {PAKVOL_REASON_READONLY, PAKVOL_NO_PAGE, "PAKVOL READONLY"},
    {PAKVOL_REASON_FULL, PAKVOL_NO_PAGE, "PAKVOL FULL"},
    {PAKVOL_REASON_BADLIST, PAKVOL_NO_PAGE, "TCL VALUE LIST"},
    {PAKVOL_REASON_MOVED, PAKVOL_NO_PAGE, "PAKVOL MOVED {}"},  // where unknown
    {PAKVOL_REASON_NONE, PAKVOL_NO_PAGE, "NONE"},
};

TEST(Failure, CodesTable) {
  for (const CodeCase& c : kCodeCases) {
    Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
    Pakvol_FailureSet(&failure, c.reason, c.page);
    EXPECT_EQ(CodeOf(failure), c.code) << c.reason;
    Pakvol_FailureClear(&failure);
  }
}

TEST(Failure, MovedNamesWhereTheFileIsAndMovesIt) {
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  Pakvol_FailureSet(&failure, PAKVOL_REASON_MOVED, PAKVOL_NO_PAGE);
  // The space in the path shows that the code is built as a list: the path must come out as one
  // braced word.
  PakvolObjAssign(&failure.where, Tcl_NewStringObj("/a b/x.pkv", -1));
  Pakvol_Failure to = PAKVOL_FAILURE_INIT;
  Pakvol_FailureMove(&to, &failure);
  // The reference has gone over to the other record, so only that one may release it.
  EXPECT_EQ(failure.where, nullptr);
  EXPECT_EQ(CodeOf(to), "PAKVOL MOVED {/a b/x.pkv}");
  Pakvol_FailureClear(&to);
  EXPECT_EQ(to.where, nullptr);
}

TEST(Failure, IoNamesTheErrnoAndLeavesErrnoAlone) {
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  Tcl_SetErrno(ENOSPC);
  Pakvol_FailureSetIO(&failure);
  // Changed before the code is built: the code must still say ENOSPC, taken when the failure was
  // set, and building it must leave EBADF in place.
  Tcl_SetErrno(EBADF);
  EXPECT_EQ(CodeOf(failure), "PAKVOL IO ENOSPC {no space left on device}");
  EXPECT_EQ(Tcl_GetErrno(), EBADF);
  Tcl_SetErrno(0);
  Pakvol_FailureSetIO(&failure);  // no errno: still an I/O error
  // Tcl's own message for EIO, which Tcl 9 words "input/output error".
  EXPECT_EQ(CodeOf(failure), std::string("PAKVOL IO EIO {") + Tcl_ErrnoMsg(EIO) + "}");
  Pakvol_FailureClear(&failure);
}

TEST(Failure, UnlessKnownKeepsTheDeeperReasonAndPagesFillOnce) {
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  Pakvol_FailureSet(&failure, PAKVOL_REASON_METHOD, PAKVOL_NO_PAGE);
  // METHOD is already there, so PAGE is dropped. The page is still open, takes 4, and ignores the
  // later 9.
  Pakvol_FailureSetUnlessKnown(&failure, PAKVOL_REASON_PAGE, PAKVOL_NO_PAGE);
  Pakvol_FailureSetPage(&failure, 4);
  Pakvol_FailureSetPage(&failure, 9);
  EXPECT_EQ(CodeOf(failure), "PAKVOL METHOD 4");
  Pakvol_Failure other = PAKVOL_FAILURE_INIT;
  Pakvol_FailureMove(&other, &failure);
  EXPECT_EQ(failure.reason, PAKVOL_REASON_NONE);
  EXPECT_EQ(CodeOf(other), "PAKVOL METHOD 4");
  // A move that emptied its source after copying would lose the reason here.
  Pakvol_FailureMove(&other, &other);  // onto itself: kept
  EXPECT_EQ(CodeOf(other), "PAKVOL METHOD 4");
  Pakvol_FailureClear(&other);
}

TEST(Failure, ReportSetsMessageCodeAndClears) {
  Tcl_Interp* interp = PakvolUnitInterp();
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  Pakvol_FailureSet(&failure, PAKVOL_REASON_PAGE, 2);
  EXPECT_EQ(Pakvol_FailureReport(interp, &failure, "Unable to retrieve chunk"), TCL_ERROR);
  EXPECT_STREQ(Tcl_GetStringResult(interp), "Unable to retrieve chunk");
  EXPECT_EQ(ReturnOption(interp, "-errorcode"), "PAKVOL PAGE 2");
  // The report has emptied the record, so no Pakvol_FailureClear follows.
  EXPECT_EQ(failure.reason, PAKVOL_REASON_NONE);
  Tcl_ResetResult(interp);
}

TEST(Failure, ReportPassesACommandsErrorOn) {
  Tcl_Interp* interp = PakvolUnitInterp();
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  int code = Tcl_Eval(interp, "error {the codec broke} {} {MYCODEC BROKEN}");
  Pakvol_FailureSetCommand(&failure, interp, code);
  Pakvol_FailureSetPage(&failure, 6);
  // With the interpreter's own copy of the error gone, the code and trace checked below can only
  // come from the record.
  Tcl_ResetResult(interp);
  Pakvol_FailureReport(interp, &failure, "Unable to retrieve chunk");
  EXPECT_STREQ(Tcl_GetStringResult(interp), "Unable to retrieve chunk");
  EXPECT_EQ(ReturnOption(interp, "-errorcode"), "MYCODEC BROKEN");
  std::string info = ReturnOption(interp, "-errorinfo");
  // rfind from position 0 compares the beginning only; the rest of the trace is Tcl's and is left
  // open.
  EXPECT_EQ(
      info.rfind("Unable to retrieve chunk\n    (the decompression command of page 6 failed)\n"
                 "the codec broke",
                 0),
      0u)
      << info;
  // The saved state of the command is released by the report as well.
  EXPECT_EQ(failure.command, nullptr);
  Tcl_ResetResult(interp);
}

}  // namespace
