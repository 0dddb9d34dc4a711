// Finding an index object by its handle command's name, from C.
#include "fsindexCmd.h"

#include <gtest/gtest.h>

#include <string>

#include "unit_support.h"

namespace {

TEST(FsindexCmd, HandleNameGivesTheIndexOnlyForIndexHandles) {
  Tcl_Interp* interp = PakvolUnitInterp();
  ASSERT_EQ(Tcl_Eval(interp, "namespace eval ::pakvol {}"), TCL_OK);
  ASSERT_EQ(Pakvol_InitFsindexCmd(interp), TCL_OK);
  ASSERT_EQ(Tcl_Eval(interp, "set ::unitIndex [::pakvol::fsindex]; $::unitIndex set d 5"), TCL_OK)
      << Tcl_GetStringResult(interp);
  // Copied, because the name is used again after the handle is deleted.
  std::string name = Tcl_GetVar(interp, "::unitIndex", TCL_GLOBAL_ONLY);

  Pakvol_Fsindex* index = Pakvol_FsindexGetHandle(interp, name.c_str());
  ASSERT_NE(index, nullptr);
  ObjRef path(Tcl_NewStringObj("d", -1));
  Pakvol_FsindexEntry* d = Pakvol_FsindexGet(index, path.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->mtime, 5);

  // A command that makes handles but is none, a command of Tcl itself, and a name that no command
  // has.
  for (const char* other : {"::pakvol::fsindex", "set", "::no::such::command"}) {
    EXPECT_EQ(Pakvol_FsindexGetHandle(interp, other), nullptr) << other;
  }
  // Deleting the command ends the index too: index and d must not be used from here on, and the
  // old name must no longer lead to them.
  ASSERT_EQ(Tcl_Eval(interp, "$::unitIndex delete"), TCL_OK);
  EXPECT_EQ(Pakvol_FsindexGetHandle(interp, name.c_str()), nullptr);
}

}  // namespace
