// The process-wide counters that number handles and channels, taken by the
// interpreters of several threads at once: every name is given once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "folderCmd.h"
#include "fsindexCmd.h"
#include "lockCmd.h"
#include "pagesCmd.h"
#include "readerchannel.h"
#include "unit_support.h"

namespace {

const int kThreads = 4;
// With four threads this gives 16000 names for each command.
const int kHandlesPerThread = 4000;

// One command that numbers what it makes: a script run once per thread
// (with $dir a folder of that thread's own), then one that makes a handle or
// channel and leaves its name as the result, and one that disposes of $h.
struct CounterCase {
  const char* command;
  const char* setup;
  const char* make;
  const char* dispose;
};

// The setup scripts prepare what the loop needs. The pages row opens the file once without
// -readonly and drops that handle first; the readerchannel row keeps $p open for the whole loop.
const CounterCase kCases[] = {
    {"pages", "rename [::pakvol::pages [file join $dir a.pkv]] {}",
     "::pakvol::pages -readonly [file join $dir a.pkv]", "rename $h {}"},
    {"fsindex", "", "::pakvol::fsindex", "$h delete"},
    {"readerchannel", "set p [::pakvol::pages [file join $dir a.pkv]]",
     "::pakvol::readerchannel $p {}", "close $h"},
    {"lock", "", "::pakvol::lock [file join $dir locked]", "$h release"},
    {"folder", "", "::pakvol::folder $dir", "rename $h {}"},
};

// The main thread fills row and dir before the thread starts and reads names and error after
// joining it, so the struct needs no lock.
struct ThreadWork {
  const CounterCase* row;
  std::string dir;
  std::vector<std::string> names;
  std::string error;
};

Tcl_ThreadCreateType MakeHandles(ClientData data) {
  ThreadWork* work = static_cast<ThreadWork*>(data);
  // A Tcl interpreter must be used only by the thread that created it, so each thread makes and
  // deletes its own.
  Tcl_Interp* interp = Tcl_CreateInterp();
  // The name is recorded before the handle is disposed of, and one handle is live per thread at a
  // time. The final "set names" makes the list the script's result.
  std::string script = "namespace eval ::pakvol {}\nset dir {" + work->dir + "}\n" +
                       work->row->setup + "\nset names {}\nfor {set i 0} {$i < " +
                       std::to_string(kHandlesPerThread) + "} {incr i} {\n set h [" +
                       work->row->make + "]\n lappend names $h\n " + work->row->dispose +
                       "\n}\nset names";
  // The chain stops at the first failure, so the interpreter's result still holds that step's
  // message.
  if (Pakvol_InitPagesCmd(interp) != TCL_OK || Pakvol_InitFsindexCmd(interp) != TCL_OK ||
      Pakvol_InitReaderchannelCmd(interp) != TCL_OK || Pakvol_InitLockCmd(interp) != TCL_OK ||
      Pakvol_InitFolderCmd(interp) != TCL_OK || Tcl_Eval(interp, script.c_str()) != TCL_OK) {
    work->error = Tcl_GetStringResult(interp);
  } else {
    Tcl_Obj** items;
    Tcl_Size count;
    if (Tcl_ListObjGetElements(interp, Tcl_GetObjResult(interp), &count, &items) == TCL_OK) {
      // Copied into strings because the Tcl objects do not outlive the interpreter.
      for (Tcl_Size i = 0; i < count; i++) work->names.push_back(Tcl_GetString(items[i]));
    }
  }
  Tcl_DeleteInterp(interp);
  Tcl_FinalizeThread();
  TCL_THREAD_CREATE_RETURN;
}

TEST(HandleCounter, ThreadsCreatingHandlesAtOnceGetDistinctNames) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char base[] = "/tmp/pakvol-counter-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  for (const CounterCase& row : kCases) {
    // Sized up front and not resized, so the addresses handed to the threads stay valid.
    std::vector<ThreadWork> work(kThreads);
    std::vector<Tcl_ThreadId> ids(kThreads);
    for (int t = 0; t < kThreads; t++) {
      work[t].row = &row;
      work[t].dir = std::string(base) + "/" + row.command + std::to_string(t);
      ASSERT_EQ(Tcl_Eval(PakvolUnitInterp(), ("file mkdir {" + work[t].dir + "}").c_str()), TCL_OK);
    }
    // A separate loop, so that no folder creation delays the starts and the threads overlap as
    // much as possible.
    for (int t = 0; t < kThreads; t++) {
      ASSERT_EQ(Tcl_CreateThread(&ids[t], MakeHandles, &work[t], TCL_THREAD_STACK_DEFAULT,
                                 TCL_THREAD_JOINABLE),
                TCL_OK);
    }
    std::set<std::string> distinct;
    size_t total = 0;
    for (int t = 0; t < kThreads; t++) {
      int status;
      Tcl_JoinThread(ids[t], &status);
      EXPECT_EQ(work[t].error, "") << row.command;
      EXPECT_EQ(work[t].names.size(), static_cast<size_t>(kHandlesPerThread)) << row.command;
      distinct.insert(work[t].names.begin(), work[t].names.end());
      total += work[t].names.size();
    }
    // A repeat within one thread or between two makes the set smaller than the total, for example
    // 15999 against 16000.
    EXPECT_EQ(distinct.size(), total) << row.command << ": a name was given twice";
  }
  EXPECT_EQ(Tcl_Eval(PakvolUnitInterp(), (std::string("file delete -force ") + base).c_str()),
            TCL_OK);
}

}  // namespace
