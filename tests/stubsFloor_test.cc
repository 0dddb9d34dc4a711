// Loading into an interpreter whose stubs table is too old or of another
// kind: Pakvol_Init refuses with the message the stubs check leaves, calls
// nothing else of Tcl's and creates no command. The interpreter is a fake
// that presents a stubs table of its own, whose package lookup answers as a
// Tcl of a given version would; Tcl's rules decide whether that version
// satisfies what the library asks for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "unit_support.h"

extern "C" {
extern const TclStubs* tclStubsPtr;  // the stub library's, bound by unit_main
int Pakvol_Init(Tcl_Interp* interp);
}

namespace {

// The first fields of Tcl's interpreter record, as the stub library reads
// them: the legacy result, its free procedure, the error line, the table.
struct FakeInterp {
  const char* result;
  void* freeProc;
  int errorLine;
  const TclStubs* stubTable;
};

struct FakeTcl {
  const char* version;  // what `package provide Tcl` would say
  std::string asked;    // the version the library asked for
  int provides;         // calls of Tcl_PkgProvideEx: the load went on
};
FakeTcl* fake = nullptr;
TclStubs fakeTable;

const char* FakePkgRequireEx(Tcl_Interp* interp, const char* name, const char* version, int,
                             void* clientDataPtr) {
  fake->asked = version;
  std::string script = std::string("package vsatisfies ") + fake->version + " " + version;
  int satisfied = 0;
  Tcl_Interp* real = PakvolUnitInterp();
  if (Tcl_Eval(real, script.c_str()) != TCL_OK ||
      Tcl_GetBooleanFromObj(real, Tcl_GetObjResult(real), &satisfied) != TCL_OK || !satisfied) {
    static std::string message;
    message = std::string("version conflict for package \"") + name + "\": have " + fake->version +
              ", need " + version;
    reinterpret_cast<FakeInterp*>(interp)->result = message.c_str();
    return nullptr;
  }
  if (clientDataPtr != nullptr) *static_cast<void**>(clientDataPtr) = &fakeTable;
  return fake->version;
}

int FakePkgProvideEx(Tcl_Interp* interp, const char*, const char*, const void*) {
  fake->provides++;
  reinterpret_cast<FakeInterp*>(interp)->result = "stopped after the stubs check";
  return TCL_ERROR;
}

// Loads the library into a fake interpreter; gives Pakvol_Init's result and
// leaves the message in *message. The stub library's pointers are put back.
int LoadInto(FakeTcl* tcl, int magic, bool withTable, std::string* message) {
  std::memset(&fakeTable, 0, sizeof fakeTable);
  fakeTable.magic = magic;
  fakeTable.hooks = tclStubsPtr->hooks;
  fakeTable.tcl_PkgRequireEx = FakePkgRequireEx;
  fakeTable.tcl_PkgProvideEx = FakePkgProvideEx;
  FakeInterp interp = {"", nullptr, 0, withTable ? &fakeTable : nullptr};
  fake = tcl;
  const TclStubs* saved = tclStubsPtr;
  int code = Pakvol_Init(reinterpret_cast<Tcl_Interp*>(&interp));
  tclStubsPtr = saved;
  fake = nullptr;
  *message = interp.result;
  return code;
}

struct FloorCase {
  const char* version;
  bool rightMagic;
  bool withTable;
  bool accepted;
  const char* message;  // the refusal's, or nullptr for the one of the version check
};

#if TCL_MAJOR_VERSION > 8
const FloorCase kCases[] = {
    {"8.6.13", true, true, false, nullptr},
    {TCL_PATCH_LEVEL, true, true, true, nullptr},
    {TCL_PATCH_LEVEL, false, true, false, "interpreter uses an incompatible stubs mechanism"},
    {TCL_PATCH_LEVEL, true, false, false, "interpreter uses an incompatible stubs mechanism"},
};
#else
const FloorCase kCases[] = {
    {"8.4.20", true, true, false, nullptr},
    {"8.4", true, true, false, nullptr},
    {"8.5.0", true, true, true, nullptr},
    {"8.6.13", true, true, true, nullptr},
    {"8.6.13", false, true, false, "interpreter uses an incompatible stubs mechanism"},
    {"8.6.13", true, false, false, "interpreter uses an incompatible stubs mechanism"},
};
#endif

TEST(StubsFloor, OlderOrForeignStubsTablesAreRefusedWithAMessage) {
  for (const FloorCase& row : kCases) {
    FakeTcl tcl = {row.version, "", 0};
    std::string message;
    int code = LoadInto(&tcl, row.rightMagic ? TCL_STUB_MAGIC : TCL_STUB_MAGIC ^ 0x100,
                        row.withTable, &message);
    EXPECT_EQ(code, TCL_ERROR) << row.version;
    EXPECT_EQ(tcl.provides, row.accepted ? 1 : 0) << row.version << ": " << message;
    if (row.accepted) {
      EXPECT_EQ(message, "stopped after the stubs check") << row.version;
    } else if (row.message != nullptr) {
      EXPECT_EQ(message, row.message) << row.version;
    } else {
      EXPECT_EQ(message, "version conflict for package \"" +
                             std::string(TCL_MAJOR_VERSION > 8 ? "tcl" : "Tcl") + "\": have " +
                             row.version + ", need " + tcl.asked)
          << row.version;
    }
  }
}

}  // namespace
