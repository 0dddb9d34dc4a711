// The index tree's rules: slot and table form, replacement, removal, names,
// paths, and freeing trees of any depth.
#include "fsindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "unit_support.h"

namespace {

// A path list from components, held for the test's lifetime.
ObjRef P(std::initializer_list<std::string> parts) {
  // Each component becomes one list element whatever bytes it holds, so a space, a brace or an
  // empty string does not split or vanish. P({}) gives the empty list, which names the root.
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  for (const std::string& p : parts) {
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(p.data(), int(p.size())));
  }
  return ObjRef(list);
}

// Names from List, in its order.
std::vector<std::string> Names(Pakvol_Fsindex* index, const ObjRef& path) {
  std::vector<std::string> out;
  // Starting at -1 means a List call that leaves the count unwritten fails the comparison below,
  // even for an empty directory.
  int count = -1;
  Pakvol_FsindexEntry** list = Pakvol_FsindexList(index, path.get(), &count);
  // The marker keeps a refused listing apart from an empty directory, which gives an empty vector.
  if (list == nullptr) return {"<none>"};
  // Walks to the null terminator without using count, so the two ways of finding the end are
  // checked against each other. The names are copied into strings before the list is freed.
  for (int i = 0; list[i] != nullptr; i++) out.push_back(list[i]->name);
  EXPECT_EQ(count, int(out.size()));
  Pakvol_FsindexListFree(list);
  return out;
}

// Gives each test its own index. Entry pointers returned by the helpers belong to the index, so
// they are good only until that entry is replaced or removed, or the index is finished.
class Fsindex : public ::testing::Test {
 protected:
  void SetUp() override { index = Pakvol_FsindexInit(); }
  // Frees whatever index points to at the end, so a test that swaps in another index must finish
  // the old one itself.
  void TearDown() override { Pakvol_FsindexFini(index); }
  Pakvol_FsindexEntry* Dir(std::initializer_list<std::string> parts) {
    // The temporary list lives until the end of this full expression, which covers the whole call.
    return Pakvol_FsindexSet(index, P(parts).get(), PAKVOL_FSINDEX_DIRECTORY);
  }
  // A chunk count of zero or more makes a file, and the default is a file with no blocks.
  Pakvol_FsindexEntry* File(std::initializer_list<std::string> parts, int chunks = 0) {
    return Pakvol_FsindexSet(index, P(parts).get(), chunks);
  }
  Pakvol_FsindexEntry* Get(std::initializer_list<std::string> parts) {
    return Pakvol_FsindexGet(index, P(parts).get());
  }
  Pakvol_Fsindex* index = nullptr;
};

TEST_F(Fsindex, NewIndexHasAnEmptyRootThatCannotBeSetOrRemoved) {
  Pakvol_FsindexEntry* root = Get({});
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root, index->root);
  EXPECT_STREQ(root->name, ".");
  // The root's name reads "." while its length is 0. The name is not a way to reach it: looking up
  // the component "." at the top finds nothing.
  EXPECT_EQ(root->nameLength, 0);
  EXPECT_EQ(root->mtime, 0);
  EXPECT_EQ(root->chunkCount, -1);
  EXPECT_EQ(root->dir.isHashed, 0);
  EXPECT_EQ(root->dir.childCount, 0);
  // Both kinds are tried, since a directory may otherwise replace a directory. The root refuses
  // even that.
  EXPECT_EQ(Pakvol_FsindexSet(index, P({}).get(), -1), nullptr);
  EXPECT_EQ(Pakvol_FsindexSet(index, P({}).get(), 0), nullptr);
  EXPECT_EQ(Pakvol_FsindexUnset(index, P({}).get()), 0);
  EXPECT_EQ(Get({}), root);

  int count = -1;
  Pakvol_FsindexEntry** list = Pakvol_FsindexList(index, P({}).get(), &count);
  // An empty directory lists as a non-null array holding just the terminator; null is kept for
  // failure.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], nullptr);
  EXPECT_EQ(count, 0);
  Pakvol_FsindexListFree(list);
}

TEST_F(Fsindex, EighthChildPromotesAndTheTableStays) {
  // Seven children is the most that slot form holds, so the directory is full but not yet
  // promoted.
  for (int i = 0; i < 7; i++) ASSERT_NE(File({"f" + std::to_string(i)}), nullptr);
  EXPECT_EQ(index->root->dir.isHashed, 0);
  EXPECT_EQ(index->root->dir.childCount, 7);
  // Pointers are saved before promotion so that an implementation that copied entries into the
  // table would be caught.
  Pakvol_FsindexEntry* before[7];
  for (int i = 0; i < 7; i++) before[i] = Get({"f" + std::to_string(i)});

  ASSERT_NE(Dir({"d7"}), nullptr);
  EXPECT_EQ(index->root->dir.isHashed, 1);
  EXPECT_EQ(index->root->dir.childCount, 8);
  // Promotion moves the entries themselves: the same pointers are found.
  for (int i = 0; i < 7; i++) EXPECT_EQ(Get({"f" + std::to_string(i)}), before[i]) << i;
  EXPECT_EQ(Get({"d7"})->chunkCount, -1);

  for (int i = 0; i < 7; i++)
    EXPECT_EQ(Pakvol_FsindexUnset(index, P({"f" + std::to_string(i)}).get()), 1);
  EXPECT_EQ(Pakvol_FsindexUnset(index, P({"d7"}).get()), 1);
  // Promotion is one way: with all eight children removed the directory still has table form, and
  // the next insertion goes into that table.
  EXPECT_EQ(index->root->dir.isHashed, 1);
  EXPECT_EQ(index->root->dir.childCount, 0);
  EXPECT_EQ(Names(index, P({})), std::vector<std::string>{});
  ASSERT_NE(File({"again"}), nullptr);  // the table keeps working
  EXPECT_EQ(index->root->dir.isHashed, 1);
  EXPECT_EQ(Names(index, P({})), std::vector<std::string>{"again"});
}

TEST_F(Fsindex, ReplacingOneOfSevenKeepsSlotFormAndSlot) {
  for (int i = 0; i < 7; i++) ASSERT_NE(File({"f" + std::to_string(i)}), nullptr);
  // The directory is full at seven, so treating this as an insertion would promote it. Replacement
  // has to find the old "f3" first and reuse its place; the count stays 7.
  Pakvol_FsindexEntry* fresh = File({"f3"}, 2);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(index->root->dir.isHashed, 0);
  EXPECT_EQ(index->root->dir.childCount, 7);
  // f0 to f6 filled the slots in order, so "f3" sits at index 3.
  EXPECT_EQ(index->root->dir.childSlots[3], fresh);
  EXPECT_EQ(Get({"f3"}), fresh);
  EXPECT_EQ(Get({"f3"})->chunkCount, 2);
}

TEST_F(Fsindex, HoleLeftByRemovalIsRefilledFirst) {
  for (const char* n : {"a", "b", "c", "d", "e"}) ASSERT_NE(File({n}), nullptr);
  // "a" to "e" occupy slots 0 to 4. Removing "c" leaves a null at slot 2 and does not shift "d"
  // and "e" down, so code that walks the slots must step over nulls instead of stopping at the
  // first.
  ASSERT_EQ(Pakvol_FsindexUnset(index, P({"c"}).get()), 1);
  EXPECT_EQ(index->root->dir.childSlots[2], nullptr);
  EXPECT_EQ(Names(index, P({})), (std::vector<std::string>{"a", "b", "d", "e"}));
  // The new entry takes the first free slot, 2, and not slot 5 after "e". That is why "x" is
  // listed between "b" and "d".
  ASSERT_NE(Dir({"x"}), nullptr);
  EXPECT_EQ(index->root->dir.childSlots[2], Get({"x"}));
  EXPECT_EQ(Names(index, P({})), (std::vector<std::string>{"a", "b", "x", "d", "e"}));
}

// Kind mismatches, in slot form and in table form.
TEST_F(Fsindex, KindMismatchIsRefusedAndTheEntryStays) {
  // The number is the root's final child count. With 2 the padding loop does not run and the root
  // keeps slot form; with 12 it adds pad2 to pad11, ten files, which with "d" and "f" forces table
  // form.
  for (int children : {2, 12}) {
    // The fixture's index is finished here before being overwritten; TearDown then frees the last
    // one made.
    Pakvol_FsindexFini(index);
    index = Pakvol_FsindexInit();
    for (int i = 2; i < children; i++) ASSERT_NE(File({"pad" + std::to_string(i)}), nullptr);
    Pakvol_FsindexEntry* dir = Dir({"d"});
    Pakvol_FsindexEntry* file = File({"f"}, 1);
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(file, nullptr);
    // A child inside "d" shows whether a refused replacement emptied the directory before noticing
    // the mismatch.
    ASSERT_NE(File({"d", "inside"}), nullptr);
    EXPECT_EQ(index->root->dir.isHashed, children > 7 ? 1 : 0);
    int count = index->root->dir.childCount;

    // A file may not replace a directory, nor a directory a file. The pointer checks below show
    // that the old entries were left in place, not rebuilt.
    EXPECT_EQ(File({"d"}, 3), nullptr) << children;
    EXPECT_EQ(Dir({"f"}), nullptr) << children;
    EXPECT_EQ(Get({"d"}), dir);
    EXPECT_EQ(Get({"f"}), file);
    EXPECT_NE(Get({"d", "inside"}), nullptr);
    EXPECT_EQ(index->root->dir.childCount, count);
  }
}

TEST_F(Fsindex, DirectoryReplacedByDirectoryLosesItsSubtree) {
  ASSERT_NE(Dir({"d"}), nullptr);
  ASSERT_NE(Dir({"d", "sub"}), nullptr);
  ASSERT_NE(File({"d", "sub", "f"}, 4), nullptr);
  // With "sub" this makes eleven children, so "d" has table form while "sub" has slot form, and
  // the replacement must free both kinds.
  for (int i = 0; i < 10; i++) ASSERT_NE(File({"d", "g" + std::to_string(i)}), nullptr);
  // Setting an existing directory again is not a no-op: it yields a new, empty entry in slot form,
  // and pointers into the old subtree are dead.
  Pakvol_FsindexEntry* fresh = Dir({"d"});
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->dir.childCount, 0);
  EXPECT_EQ(fresh->dir.isHashed, 0);
  EXPECT_EQ(Get({"d", "sub"}), nullptr);
  EXPECT_EQ(Get({"d", "g0"}), nullptr);
  EXPECT_EQ(index->root->dir.childCount, 1);
}

TEST_F(Fsindex, NameLengthLimitIs255Bytes) {
  std::string n255(255, 'n'), n256(256, 'n');
  Pakvol_FsindexEntry* e = File({n255});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->nameLength, 255);
  EXPECT_EQ(std::string(e->name), n255);
  EXPECT_EQ(File({n256}), nullptr);
  EXPECT_EQ(Dir({n256}), nullptr);
  EXPECT_EQ(Get({n256}), nullptr);
  // This call takes a name and length directly, without a path list, and must apply the same
  // limit.
  EXPECT_EQ(Pakvol_FsindexSetInDirectory(index, index->root, n256.data(), 256, 0), nullptr);
  // Bytes, not characters: 128 two-byte characters are 256 bytes.
  std::string wide;
  // Each pass appends one character encoded as two bytes.
  for (int i = 0; i < 128; i++) wide += "\xC3\xA9";
  EXPECT_EQ(File({wide}), nullptr);
  // Cutting at 254 bytes leaves 127 whole characters, within the limit. With n255 that makes the
  // two children counted below.
  EXPECT_NE(File({wide.substr(0, 254)}), nullptr);
  EXPECT_EQ(index->root->dir.childCount, 2);
}

TEST_F(Fsindex, AllocationRefusesBadLengthsAndBlockCounts) {
  struct Case {
    int nameLength, chunkCount;
  };
  // Besides lengths outside 0 to 255 and counts below -1, the rows probe size overflow. INT_MAX /
  // 12 + 1 is 178956971, and 12 times that is 2147483652, just past INT_MAX at 2147483647.
  for (Case c : {Case{256, 0}, Case{-1, 0}, Case{0, -2}, Case{3, INT_MIN}, Case{3, INT_MAX},
                 Case{3, INT_MAX / 12 + 1}}) {
    EXPECT_EQ(Pakvol_FsindexEntryAlloc(c.nameLength, c.chunkCount, 0), nullptr)
        << c.nameLength << " " << c.chunkCount;
  }
  // The refusal must also pass up through Set without leaving a half-made child or a raised count.
  EXPECT_EQ(File({"f"}, -2), nullptr);
  EXPECT_EQ(Get({"f"}), nullptr);
  EXPECT_EQ(index->root->dir.childCount, 0);

  // The last argument asks for table form from the start. This entry was not put into a tree, so
  // the test frees it itself.
  Pakvol_FsindexEntry* table = Pakvol_FsindexEntryAlloc(0, -1, 1);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->dir.isHashed, 1);
  EXPECT_EQ(table->dir.childCount, 0);
  Pakvol_FsindexEntryFree(table);
}

TEST_F(Fsindex, BlocksAndNameShareTheAllocationWithoutOverlap) {
  for (int chunks : {0, 1, 5, 3000}) {
    std::string name = "file" + std::to_string(chunks);
    Pakvol_FsindexEntry* e = File({name}, chunks);
    ASSERT_NE(e, nullptr);
    // Each block has three values. All are overwritten with -1, as are the size and time, before
    // the name is read back, so a name placed too early in the allocation would be corrupted. For
    // 3000 blocks that is 9000 values.
    for (int i = 0; i < 3 * chunks; i++) e->file.chunks[i] = -1;
    e->file.fileSize = -1;
    e->mtime = -1;
    EXPECT_EQ(std::string(e->name), name);
    EXPECT_EQ(e->nameLength, name.size());
    EXPECT_EQ(e->chunkCount, chunks);
  }
}

TEST_F(Fsindex, PathsThroughAFileFail) {
  ASSERT_NE(File({"x"}), nullptr);
  EXPECT_EQ(Get({"x", "y"}), nullptr);
  EXPECT_EQ(File({"x", "y"}), nullptr);
  EXPECT_EQ(Dir({"x", "y"}), nullptr);
  // Failure is 0 for Unset and null for the other calls.
  EXPECT_EQ(Pakvol_FsindexUnset(index, P({"x", "y"}).get()), 0);
  EXPECT_EQ(Pakvol_FsindexList(index, P({"x", "y"}).get(), nullptr), nullptr);
  // A file itself cannot be listed either, and the null count argument shows that a caller may
  // decline the count.
  EXPECT_EQ(Pakvol_FsindexList(index, P({"x"}).get(), nullptr), nullptr);
  EXPECT_EQ(Get({"x", "y", "z"}), nullptr);
  // The direct call checks its parent too: a file passed as the directory is refused.
  EXPECT_EQ(Pakvol_FsindexSetInDirectory(index, Get({"x"}), "y", 1, 0), nullptr);
}

// A path written with slashes names what its components name, in slot and
// table form, and nothing through a file or past the name length limit.
TEST_F(Fsindex, SlashPathsNameWhatTheirComponentsName) {
  ASSERT_NE(Dir({"a"}), nullptr);
  ASSERT_NE(Dir({"a", "b"}), nullptr);
  ASSERT_NE(File({"a", "b", "f"}), nullptr);
  ASSERT_NE(File({"top"}), nullptr);
  // Nine files and "b" give "a" ten children and so table form, while the root, with "a" and
  // "top", keeps slot form.
  for (int i = 0; i < 9; i++) ASSERT_NE(File({"a", "t" + std::to_string(i)}), nullptr);  // table form
  std::string longName(256, 'n');
  struct Case {
    const char* path;
    // Taken from the list lookup, so both lookups must agree on the same entry. Empty components
    // from leading, doubled or trailing slashes are skipped, and the empty path is the root.
    Pakvol_FsindexEntry* expected;
  } cases[] = {
      {"", index->root},          {"a", Get({"a"})},
      {"a/b", Get({"a", "b"})},   {"a/b/f", Get({"a", "b", "f"})},
      {"a//b/", Get({"a", "b"})}, {"/a/t8", Get({"a", "t8"})},
      {"top", Get({"top"})},      {"top/x", nullptr},
      {"a/b/f/g", nullptr},       {"a/missing", nullptr},
      {"A", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pakvol_FsindexGetPath(index, c.path), c.expected) << "path \"" << c.path << "\"";
  }
  // Two failed lookups would also compare equal, so this proves that the "t8" row matched a real
  // entry.
  EXPECT_NE(Get({"a", "t8"}), nullptr);
  EXPECT_EQ(Pakvol_FsindexGetPath(index, ("a/" + longName).c_str()), nullptr);
}

TEST_F(Fsindex, NoIntermediateDirectoryIsCreated) {
  ASSERT_NE(Dir({"x"}), nullptr);
  // Only the last component is created; "y" is missing, so the call fails and must not leave "y"
  // behind.
  EXPECT_EQ(File({"x", "y", "z"}), nullptr);
  EXPECT_EQ(Dir({"x", "y", "z"}), nullptr);
  EXPECT_EQ(Get({"x", "y"}), nullptr);
  EXPECT_EQ(Get({"x"})->dir.childCount, 0);
  EXPECT_EQ(Dir({"missing", "y"}), nullptr);
  EXPECT_EQ(index->root->dir.childCount, 1);
}

TEST_F(Fsindex, UnsetTakesFilesAndEmptyDirectoriesOnly) {
  ASSERT_NE(Dir({"full"}), nullptr);
  ASSERT_NE(File({"full", "f"}), nullptr);
  ASSERT_NE(Dir({"empty"}), nullptr);
  ASSERT_NE(File({"file"}), nullptr);
  struct Case {
    std::initializer_list<std::string> path;
    int result;
  };
  // The rows run in order on one index and depend on each other: "full" is refused while it holds
  // "f", then goes once "f" is removed, and "empty" succeeds once and fails the second time.
  for (const Case& c :
       {Case{{"full"}, 0}, Case{{"missing"}, 0}, Case{{"full", "nope"}, 0}, Case{{"empty"}, 1},
        Case{{"empty"}, 0}, Case{{"file"}, 1}, Case{{"full", "f"}, 1}, Case{{"full"}, 1}}) {
    EXPECT_EQ(Pakvol_FsindexUnset(index, P(c.path).get()), c.result) << *c.path.begin();
  }
  EXPECT_EQ(index->root->dir.childCount, 0);
}

TEST_F(Fsindex, NamesAreExactBytesAndNoneIsSpecial) {
  ASSERT_NE(Dir({"d"}), nullptr);
  // Directories have no built-in "." or ".." entries, so these lookups fail until such names are
  // set like others.
  EXPECT_EQ(Get({"d", "."}), nullptr);
  EXPECT_EQ(Get({"d", ".."}), nullptr);
  EXPECT_EQ(Get({"."}), nullptr);
  Pakvol_FsindexEntry* upper = File({"d", "A"});
  Pakvol_FsindexEntry* lower = File({"d", "a"});
  Pakvol_FsindexEntry* dot = File({"d", "."});
  Pakvol_FsindexEntry* dotdot = Dir({"d", ".."});
  // An empty component is a real name in a list path, unlike in a slash path, where it is skipped.
  Pakvol_FsindexEntry* empty = File({"d", ""});
  for (Pakvol_FsindexEntry* e : {upper, lower, dot, dotdot, empty}) ASSERT_NE(e, nullptr);
  EXPECT_EQ(Get({"d", "A"}), upper);
  EXPECT_EQ(Get({"d", "a"}), lower);
  EXPECT_EQ(Get({"d", "."}), dot);
  EXPECT_EQ(Get({"d", ".."}), dotdot);
  EXPECT_EQ(Get({"d", ""}), empty);
  EXPECT_EQ(Get({"d"})->dir.childCount, 5);
  EXPECT_EQ(Get({"d", "..", "a"}), nullptr);  // ".." has no children: it is not the root
}

TEST_F(Fsindex, PathThatIsNotAListFails) {
  // The unmatched brace makes this string impossible to parse as a Tcl list, so each call must
  // fail before it touches the tree.
  ObjRef bad(Tcl_NewStringObj("{a", -1));
  EXPECT_EQ(Pakvol_FsindexGet(index, bad.get()), nullptr);
  EXPECT_EQ(Pakvol_FsindexSet(index, bad.get(), 0), nullptr);
  EXPECT_EQ(Pakvol_FsindexUnset(index, bad.get()), 0);
  EXPECT_EQ(Pakvol_FsindexList(index, bad.get(), nullptr), nullptr);
  EXPECT_EQ(index->root->dir.childCount, 0);
}

TEST_F(Fsindex, TableFormListsEveryChildOnce) {
  std::vector<std::string> expect;
  for (int i = 0; i < 300; i++) {
    expect.push_back("n" + std::to_string(i));
    ASSERT_NE(File({"n" + std::to_string(i)}), nullptr);
  }
  // Removes 0, 3, up to 297, which is 100 names, and leaves 200.
  for (int i = 0; i < 300; i += 3) {
    ASSERT_EQ(Pakvol_FsindexUnset(index, P({"n" + std::to_string(i)}).get()), 1);
  }
  std::vector<std::string> kept;
  for (int i = 0; i < 300; i++) {
    if (i % 3) kept.push_back("n" + std::to_string(i));
  }
  std::vector<std::string> got = Names(index, P({}));
  // Table order is not part of the contract, so both sides are sorted. Comparing vectors, not
  // sets, also catches a name listed twice.
  std::sort(got.begin(), got.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(got, kept);
  EXPECT_EQ(index->root->dir.childCount, 200);
}

// Chains a million levels deep, built without paths: each level holds a file
// "f" and the next directory "d". A recursive free would need far more C
// stack than a thread has; freeing happens by replacement and by Fini.
Pakvol_FsindexEntry* DeepChain(Pakvol_Fsindex* index, Pakvol_FsindexEntry* dir, int levels) {
  // Each level is added straight to its parent's pointer, since a path would have to be walked
  // from the root every time. A failed step makes dir null, which ends the loop and is returned.
  for (int i = 0; i < levels && dir != nullptr; i++) {
    if (Pakvol_FsindexSetInDirectory(index, dir, "f", 1, 1) == nullptr) return nullptr;
    dir = Pakvol_FsindexSetInDirectory(index, dir, "d", 1, -1);
  }
  return dir;
}

TEST(FsindexDeep, MillionLevelsAreFreed) {
  // The index is made here and not by the fixture because finishing it is one of the steps under
  // test.
  Pakvol_Fsindex* index = Pakvol_FsindexInit();
  Pakvol_FsindexEntry* top = Pakvol_FsindexSetInDirectory(index, index->root, "top", 3, -1);
  ASSERT_NE(DeepChain(index, top, 1000000), nullptr);
  // Replacing "top" frees the first chain, so the old top pointer must not be used after this. The
  // second chain is left for Fini.
  Pakvol_FsindexEntry* fresh = Pakvol_FsindexSetInDirectory(index, index->root, "top", 3, -1);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->dir.childCount, 0);
  ASSERT_NE(DeepChain(index, fresh, 1000000), nullptr);
  Pakvol_FsindexFini(index);
}

}  // namespace
