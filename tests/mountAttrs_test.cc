// The modes of a mount's entries as paths are removed, moved and copied: what
// each operation leaves, and that one entry's removal or move does not pass
// over every path of the table.
#include "mountAttrs.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "unit_support.h"

namespace {

class MountAttrs : public ::testing::Test {
 protected:
  void SetUp() override { PakvolAttrsInit(&attrs_); }
  void TearDown() override { PakvolAttrsFini(&attrs_); }

  // Gives each path a mode of its own (a file's, 0600).
  void Modes(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) PakvolAttrsSetMode(&attrs_, p.c_str(), false, 0600);
  }
  // The paths with a record, sorted, joined with spaces.
  std::string Paths() {
    Tcl_Obj* item = PakvolAttrsItem(&attrs_);
    if (item == nullptr) return "";
    ObjRef hold(item);
    Tcl_Size n = 0;
    Tcl_Obj** words = nullptr;
    Tcl_ListObjGetElements(nullptr, item, &n, &words);
    std::string out;
    for (Tcl_Size i = 0; i < n; i += 2) {
      if (!out.empty()) out += " ";
      out += Tcl_GetString(words[i]);
    }
    return out;
  }

  PakvolAttrs attrs_;
};

struct Case {
  const char* what;
  const char* op;  // drop, move or copy
  const char* path;
  const char* newPath;
  const char* left;
};

// Over a/b, a/bc, a/b/c, a/b/c/d, x: a name that only starts like a folder
// ("a/bc" beside "a/b") is not below it.
TEST_F(MountAttrs, RemovedMovedAndCopied) {
  const Case cases[] = {
      {"a file", "drop", "a/bc", "", "a/b a/b/c a/b/c/d x"},
      {"a folder and below", "drop", "a/b", "", "a/bc x"},
      {"a deeper folder", "drop", "a/b/c", "", "a/b a/bc x"},
      {"a folder above all but x", "drop", "a", "", "x"},
      {"a path without a record", "drop", "a/q", "", "a/b a/b/c a/b/c/d a/bc x"},
      {"the root", "drop", "", "", ""},
      {"a file moved", "move", "x", "y", "a/b a/b/c a/b/c/d a/bc y"},
      {"a folder moved", "move", "a/b", "z", "a/bc x z z/c z/c/d"},
      {"a folder moved over a record", "move", "a/b/c", "x", "a/b a/bc x x/d"},
      {"a folder copied", "copy", "a/b/c", "k", "a/b a/b/c a/b/c/d a/bc k k/d x"},
      {"a file copied over a folder's records", "copy", "x", "a/b", "a/b a/bc x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PakvolAttrsFini(&attrs_);
    PakvolAttrsInit(&attrs_);
    Modes({"a/b", "a/bc", "a/b/c", "a/b/c/d", "x"});
    std::string op = c.op;
    if (op == "drop") PakvolAttrsDrop(&attrs_, c.path);
    if (op == "move") PakvolAttrsMove(&attrs_, c.path, c.newPath);
    if (op == "copy") PakvolAttrsCopy(&attrs_, c.path, c.newPath);
    EXPECT_EQ(Paths(), c.left);
    // The records moved or copied are known below their new folders too.
    for (const char* top : {"a", "k", "x", "y", "z"}) PakvolAttrsDrop(&attrs_, top);
    EXPECT_EQ(Paths(), "");
  }
}

// Removing the files of a folder one by one, and moving them one by one,
// visits no other path; only an operation on a folder that has records
// below it passes over the table.
TEST_F(MountAttrs, OneEntryCostsItsOwnLookups) {
  const int n = 2000;
  std::vector<std::string> files;
  for (int i = 0; i < n; i++) files.push_back("d/sub/f" + std::to_string(i));
  Modes(files);
  for (int i = 0; i < n; i += 2) {
    std::string to = "e" + std::to_string(i);
    PakvolAttrsMove(&attrs_, files[i].c_str(), to.c_str());
  }
  for (int i = 1; i < n; i += 2) PakvolAttrsDrop(&attrs_, files[i].c_str());
  EXPECT_EQ(attrs_.visited, 0);
  EXPECT_EQ(PakvolAttrsFind(&attrs_, "d/sub/f1"), nullptr);
  ASSERT_NE(PakvolAttrsFind(&attrs_, "e0"), nullptr);
  EXPECT_EQ(PakvolAttrsFind(&attrs_, "e0")->mode, 0600);
  // The folder's records were all removed: its own removal is a look-up too.
  PakvolAttrsDrop(&attrs_, "d");
  EXPECT_EQ(attrs_.visited, 0);
  // A folder with records below it is passed over once, whatever it holds.
  Modes({"d/sub/g", "d/sub/h"});
  PakvolAttrsMove(&attrs_, "d", "m");
  EXPECT_EQ(attrs_.visited, n / 2 + 2);
  EXPECT_NE(PakvolAttrsFind(&attrs_, "m/sub/g"), nullptr);
  EXPECT_NE(PakvolAttrsFind(&attrs_, "m/sub/h"), nullptr);
  EXPECT_EQ(PakvolAttrsFind(&attrs_, "d/sub/g"), nullptr);
}

// An index holding the paths given ("a/b/"-style: a trailing slash makes a
// folder), each folder before what it holds.
Pakvol_Fsindex* IndexOf(std::initializer_list<std::string> paths) {
  Pakvol_Fsindex* index = Pakvol_FsindexInit();
  for (std::string p : paths) {
    bool folder = !p.empty() && p.back() == '/';
    if (folder) p.pop_back();
    ObjRef list(PakvolAttrsComponents(p.c_str()));
    Pakvol_FsindexSet(index, list.get(), folder ? PAKVOL_FSINDEX_DIRECTORY : 0);
  }
  return index;
}

// With the index, a folder's records are found by walking its entries: the
// pass over the table is left for a record that names no entry.
TEST_F(MountAttrs, FolderRecordsFoundThroughTheIndex) {
  Pakvol_Fsindex* index = IndexOf({"d/", "d/sub/", "d/sub/g", "d/sub/h", "d/x", "e/", "e/y"});
  attrs_.index = index;
  Modes({"d/sub", "d/sub/g", "d/sub/h", "e/y"});
  for (int i = 0; i < 500; i++) Modes({"other" + std::to_string(i)});
  PakvolAttrsMove(&attrs_, "d", "m");
  EXPECT_EQ(attrs_.visited, 0);
  EXPECT_NE(PakvolAttrsFind(&attrs_, "m/sub/h"), nullptr);
  EXPECT_EQ(PakvolAttrsFind(&attrs_, "d/sub"), nullptr);
  // A record below e that names no entry of e: found by the pass, and moved.
  Modes({"e/gone"});
  PakvolAttrsMove(&attrs_, "e", "n");
  EXPECT_EQ(attrs_.visited, 505);
  EXPECT_NE(PakvolAttrsFind(&attrs_, "n/gone"), nullptr);
  EXPECT_NE(PakvolAttrsFind(&attrs_, "n/y"), nullptr);
  EXPECT_EQ(PakvolAttrsFind(&attrs_, "e/y"), nullptr);
  attrs_.index = nullptr;
  Pakvol_FsindexFini(index);
}

}  // namespace
