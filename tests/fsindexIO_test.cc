// Index metadata, the export form byte for byte, import of hostile exports,
// and the export/import round trip over random trees.
#include "fsindexIO.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "unit_support.h"

namespace {

// Builds export bytes by hand, big-endian.
struct Blob {
  std::string b;
  Blob& I(int32_t v) {
    // Takes the top byte first, with shifts of 24, 16, 8 and 0. The unsigned cast keeps the shift
    // of negative values plain: -1 gives four 0xFF bytes.
    for (int s = 24; s >= 0; s -= 8) b += char((uint32_t(v) >> s) & 0xFF);
    return *this;
  }
  Blob& W(int64_t v) {
    for (int s = 56; s >= 0; s -= 8) b += char((uint64_t(v) >> s) & 0xFF);
    return *this;
  }
  Blob& B(int v) {
    b += char(v);
    return *this;
  }
  // Appends no terminator. A plain literal ends at its first zero byte, so text that holds one is
  // passed as a std::string with its length.
  Blob& S(const std::string& s) {
    b += s;
    return *this;
  }
  // A child record's fixed part.
  Blob& Child(const std::string& name, int64_t mtime, int32_t chunkCount) {
    // Length byte, name, zero byte, 8-byte mtime and 4-byte chunk count: 14 bytes and the name. A
    // count of -1 marks a directory, and its child count and children follow; for a file, three
    // ints per chunk follow.
    return B(int(name.size())).S(name).B(0).W(mtime).I(chunkCount);
  }
};

// An export is this signature, the root's child count, the records of the tree, the metadata count
// and the metadata items.
Blob Sig() { return Blob().S("PKV2.200"); }

// REQUIRES: an index that can be exported. Pakvol_FsindexToObject gives NULL for one that cannot,
// which MetadataValuesExportAsBytes checks without this helper.
std::string Export(Pakvol_Fsindex* index) {
  ObjRef obj(Pakvol_FsindexToObject(index));
  Tcl_Size n;
  const unsigned char* p = Tcl_GetByteArrayFromObj(obj.get(), &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The import of Pakvol_FsindexFromObject, or with wholeNames the one that
// keeps names holding a 0 byte whole.
Pakvol_Fsindex* Import(const std::string& bytes, bool wholeNames = false) {
  // The index returned is the caller's to free with Pakvol_FsindexFini; NULL means the export was
  // refused, and the reason is not looked at.
  ObjRef obj(
      Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size())));
  const char* why = nullptr;
  return wholeNames ? PakvolFsindexImport(obj.get(), &why, true)
                    : Pakvol_FsindexFromObject(obj.get());
}

// Walks the children one by one, so it works alike for slot form and table form. The comparison
// ends at the first zero byte of e->name.
Pakvol_FsindexEntry* Child(Pakvol_FsindexEntry* dir, const std::string& name) {
  PakvolFsindexChildCursor c;
  c.Start(dir);
  while (Pakvol_FsindexEntry* e = c.Next()) {
    if (name == e->name) return e;
  }
  return nullptr;
}

// The entries stay the index's own. Their order means something in slot form only, where it is the
// order of the slots.
std::vector<Pakvol_FsindexEntry*> Children(Pakvol_FsindexEntry* dir) {
  std::vector<Pakvol_FsindexEntry*> out;
  PakvolFsindexChildCursor c;
  c.Start(dir);
  while (Pakvol_FsindexEntry* e = c.Next()) out.push_back(e);
  return out;
}

std::string MetaBytes(Pakvol_Fsindex* index, const char* key) {
  Tcl_Obj* v = Pakvol_FsindexGetMetadata(index, key);
  // A text of its own, so that a missing key is not taken for an empty value.
  if (v == nullptr) return "<absent>";
  Tcl_Size n;
  const unsigned char* p = Tcl_GetByteArrayFromObj(v, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

int MetaCount(Pakvol_Fsindex* index) { return index->metadata.numEntries; }

// Takes three ints per chunk, the third being the chunk's size, and writes them straight into the
// entry. The file size therefore has to be added up here: {3, 0, 5} is one chunk and a size of 5.
Pakvol_FsindexEntry* AddFile(Pakvol_FsindexEntry* dir, const std::string& name, int64_t mtime,
                             std::vector<int> chunks) {
  Pakvol_FsindexEntry* f = Pakvol_FsindexSetInDirectory(nullptr, dir, name.data(), int(name.size()),
                                                        int(chunks.size() / 3));
  if (f == nullptr) return nullptr;
  f->mtime = mtime;
  f->file.fileSize = 0;
  for (size_t i = 0; i < chunks.size(); i++) f->file.chunks[i] = chunks[i];
  // Starts at the first size and steps over whole chunks: {1, 2, 3, 4, 5, 6} gives 3 + 6 = 9.
  for (size_t i = 2; i < chunks.size(); i += 3) f->file.fileSize += chunks[i];
  return f;
}

// The chunk count -1 asks for a directory.
Pakvol_FsindexEntry* AddDir(Pakvol_FsindexEntry* dir, const std::string& name, int64_t mtime) {
  Pakvol_FsindexEntry* d =
      Pakvol_FsindexSetInDirectory(nullptr, dir, name.data(), int(name.size()), -1);
  if (d != nullptr) d->mtime = mtime;
  return d;
}

TEST(FsindexIO, ExampleExportsAreByteExact) {
  Pakvol_Fsindex* index = Pakvol_FsindexInit();
  // An empty index is 16 bytes: the signature, no children, no metadata.
  EXPECT_EQ(Export(index), Sig().I(0).I(0).b);
  ASSERT_NE(AddDir(index->root, "d", 2), nullptr);
  ASSERT_NE(AddFile(index->root, "f", 1, {3, 0, 5}), nullptr);
  std::string expect = Sig().I(2).Child("d", 2, -1).I(0).Child("f", 1, 1).I(3).I(0).I(5).I(0).b;
  // 8 for the signature, 4 for the root's count, 15 + 4 for the directory, 15 + 12 for the file
  // and 4 for the metadata count make 62.
  ASSERT_EQ(expect.size(), 62u);
  EXPECT_EQ(Export(index), expect);
  Pakvol_FsindexFini(index);

  Pakvol_Fsindex* back = Import(expect);
  ASSERT_NE(back, nullptr);
  std::vector<Pakvol_FsindexEntry*> kids = Children(back->root);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_STREQ(kids[0]->name, "d");
  EXPECT_EQ(kids[0]->chunkCount, -1);
  EXPECT_EQ(kids[0]->mtime, 2);
  EXPECT_EQ(kids[0]->dir.childCount, 0);
  EXPECT_STREQ(kids[1]->name, "f");
  EXPECT_EQ(kids[1]->mtime, 1);
  // The export carries no file size; the import gets 5 from the size of the only chunk.
  EXPECT_EQ(kids[1]->file.fileSize, 5);
  EXPECT_EQ(kids[1]->file.chunks[0], 3);
  EXPECT_EQ(MetaCount(back), 0);
  Pakvol_FsindexFini(back);

  Pakvol_Fsindex* empty = Import(Sig().I(0).I(0).b);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->root->dir.childCount, 0);
  EXPECT_EQ(MetaCount(empty), 0);
  Pakvol_FsindexFini(empty);
}

TEST(FsindexIO, NestedDirectoriesAreWrittenDepthFirst) {
  Pakvol_Fsindex* index = Pakvol_FsindexInit();
  Pakvol_FsindexEntry* dir = index->root;
  Blob expect = Sig().I(2);  // L0 and "after"
  for (int i = 0; i < 10; i++) {
    dir = AddDir(dir, "L" + std::to_string(i), i);
    ASSERT_NE(dir, nullptr);
    expect.Child("L" + std::to_string(i), i, -1).I(1);  // L(i+1), and "leaf" in L9
  }
  ASSERT_NE(AddFile(dir, "leaf", 99, {1, 2, 3}), nullptr);
  expect.Child("leaf", 99, 1).I(1).I(2).I(3);
  // Added to the root last, so its record must follow the whole subtree of L0. A walk level by
  // level would write it before L1.
  ASSERT_NE(AddFile(index->root, "after", 5, {}), nullptr);
  // The closing 0 is the metadata count, since a file without chunks has nothing after its record.
  expect.Child("after", 5, 0).I(0);
  EXPECT_EQ(Export(index), expect.b);
  Pakvol_FsindexFini(index);
}

TEST(FsindexIO, MetadataStoresOneReferenceAndReleasesReplacedValues) {
  Pakvol_Fsindex* index = Pakvol_FsindexInit();
  Tcl_Obj* v1 = Tcl_NewStringObj("one", -1);
  Tcl_Obj* v2 = Tcl_NewStringObj("two", -1);
  // The test keeps a reference of its own to each value, so that refCount can still be read after
  // the index has let go.
  Tcl_IncrRefCount(v1);
  Tcl_IncrRefCount(v2);
  EXPECT_EQ(Pakvol_FsindexGetMetadata(index, "k"), nullptr);
  EXPECT_EQ(Pakvol_FsindexUnsetMetadata(index, "k"), 0);
  Pakvol_FsindexSetMetadata(index, "k", v1);
  EXPECT_EQ(v1->refCount, 2);
  Pakvol_FsindexSetMetadata(index, "k", v1);  // the object it already holds
  EXPECT_EQ(v1->refCount, 2);
  EXPECT_EQ(Pakvol_FsindexGetMetadata(index, "k"), v1);
  EXPECT_STREQ(Tcl_GetString(v1), "one");
  Pakvol_FsindexSetMetadata(index, "k", v2);
  EXPECT_EQ(v1->refCount, 1);
  EXPECT_EQ(v2->refCount, 2);
  // Leaves one item in the index, so that Pakvol_FsindexFini has a reference to give back.
  Pakvol_FsindexSetMetadata(index, "other", v1);
  EXPECT_EQ(Pakvol_FsindexUnsetMetadata(index, "k"), 1);
  EXPECT_EQ(v2->refCount, 1);
  EXPECT_EQ(Pakvol_FsindexGetMetadata(index, "k"), nullptr);
  EXPECT_EQ(Pakvol_FsindexUnsetMetadata(index, "k"), 0);
  Pakvol_FsindexFini(index);  // releases "other"
  EXPECT_EQ(v1->refCount, 1);
  Tcl_DecrRefCount(v1);
  Tcl_DecrRefCount(v2);
}

TEST(FsindexIO, MetadataValuesExportAsBytes) {
  Pakvol_Fsindex* index = Pakvol_FsindexInit();
  Pakvol_FsindexSetMetadata(index, "s", Tcl_NewStringObj("\xC5\x81z", -1));
#if TCL_MAJOR_VERSION > 8
  // Tcl 9: U+0141 is no byte, so there is nothing to export.
  EXPECT_EQ(Pakvol_FsindexToObject(index), nullptr);
#else
  // U+0141 keeps only its low 8 bits, 0x41.
  std::string expect = Sig().I(0).I(1).I(4).S("s").B(0).S("Az").b;
  // The item's length of 4 counts the key, its zero byte and the value: 1 + 1 + 2.
  EXPECT_EQ(Export(index), expect);
#endif
  // Asking for the bytes must not change the stored value: its string form still has the full
  // character.
  EXPECT_STREQ(Tcl_GetString(Pakvol_FsindexGetMetadata(index, "s")), "\xC5\x81z");
  Pakvol_FsindexFini(index);
}

// Exports refused whole: nothing of them is kept, nothing is read past the end.
TEST(FsindexIO, ImportRefusesTruncatedOrInconsistentTrees) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each row breaks one rule of the format. In the row that wraps, 0x15555556 x 12 is 0x100000008,
  // so a 32-bit product would be 8, which the two ints that follow would satisfy. Of the negative
  // chunk counts only -1 has a meaning, so -2 and INT_MIN are refused. A name may come again, but
  // not once as a file and once as a directory.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"seven bytes", "PKV2.20"},
      {"other signature", Blob().S("PKV2.201").I(0).I(0).b},
      {"signature case", Blob().S("pkv2.200").I(0).I(0).b},
      {"signature only", Sig().b},
      {"count cut", Sig().B(0).B(0).b},
      {"no child after count", Sig().I(1).b},
      {"name cut", Sig().I(1).B(5).S("ab").b},
      {"mtime cut", Sig().I(1).B(1).S("f").B(0).I(0).b},
      {"chunk count cut", Sig().I(1).B(1).S("f").B(0).W(0).B(0).b},
      {"chunks cut", Sig().I(1).Child("f", 0, 1).I(1).I(2).b},
      {"nested record missing", Sig().I(1).Child("d", 0, -1).b},
      {"nested count past end", Sig().I(1).Child("d", 0, -1).I(2).Child("x", 0, 0).I(0).b},
      {"child count past end", Sig().I(0x7FFFFFFF).Child("f", 0, 0).I(0).b},
      {"second child missing", Sig().I(2).Child("f", 0, 0).I(0).b},
      {"chunk count past end", Sig().I(1).Child("f", 0, 0x7FFFFFFF).I(0).b},
      {"chunk count wraps",  // 12 x count is 8 in 32 bits
       Sig().I(1).Child("f", 0, 0x15555556).I(7).I(7).I(0).b},
      {"chunk count -2", Sig().I(1).Child("f", 0, -2).I(0).b},
      {"chunk count INT_MIN", Sig().I(1).Child("f", 0, INT_MIN).I(0).b},
      {"directory then file", Sig().I(2).Child("x", 0, -1).I(0).Child("x", 0, 0).I(0).b},
      {"file then directory", Sig().I(2).Child("x", 0, 0).Child("x", 0, -1).I(0).I(0).b},
      {"mismatch deep inside", Sig()
                                   .I(1)
                                   .Child("d", 0, -1)
                                   .I(2)
                                   .Child("y", 0, 1)
                                   .I(1)
                                   .I(1)
                                   .I(1)
                                   .Child("y", 0, -1)
                                   .I(0)
                                   .I(0)
                                   .b},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Import(c.bytes), nullptr) << c.what;
  }
  // The same name with the other kind in table form.
  Blob table = Sig().I(10);
  // Nine files bring the directory past the eight children at which it changes to table form, so
  // the clash on n3 is found there and not among slots.
  for (int i = 0; i < 9; i++) table.Child("n" + std::to_string(i), 0, 0);
  table.Child("n3", 0, -1).I(0).I(0);
  EXPECT_EQ(Import(table.b), nullptr);
  // Every cut of a valid export with a tree is refused or, once the tree is
  // whole, accepted: never read past its end.
  std::string whole = Sig()
                          .I(2)
                          .Child("d", 2, -1)
                          .I(1)
                          .Child("g", 3, 2)
                          .I(1)
                          .I(2)
                          .I(3)
                          .I(4)
                          .I(5)
                          .I(6)
                          .Child("f", 1, 1)
                          .I(3)
                          .I(0)
                          .I(5)
                          .I(0)
                          .b;
  // The last 4 bytes are the metadata count, which an import can do without. The export is 101
  // bytes long, so cuts to 0 to 96 bytes are refused and cuts to 97 to 100 are accepted.
  size_t treeEnd = whole.size() - 4;
  for (size_t n = 0; n < whole.size(); n++) {
    Pakvol_Fsindex* got = Import(whole.substr(0, n));
    EXPECT_EQ(got != nullptr, n >= treeEnd) << n;
    if (got) Pakvol_FsindexFini(got);
  }
}

// A later record of the same name and kind takes the place of the earlier one, and the default
// import ends a name at its first zero byte.
TEST(FsindexIO, ImportToleratesSameKindRepeatsAndZeroBytesInNames) {
  std::string bytes = Sig()
                          .I(5)
                          .Child("d", 1, -1)
                          .I(1)
                          .Child("old", 0, 0)
                          .Child("d", 2, -1)
                          .I(1)
                          .Child("new", 0, 0)
                          .Child("f", 3, 1)
                          .I(1)
                          .I(1)
                          .I(1)
                          .Child("f", 4, 1)
                          .I(2)
                          .I(2)
                          .I(2)
                          .B(4)
                          .S(std::string("ab\0c", 4))
                          .B(0)
                          .W(5)
                          .I(0)
                          .I(0)
                          .b;
  Pakvol_Fsindex* index = Import(bytes);
  ASSERT_NE(index, nullptr);
  // Five records, three names: d and f come twice.
  EXPECT_EQ(index->root->dir.childCount, 3);
  Pakvol_FsindexEntry* d = Child(index->root, "d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->mtime, 2);
  // The second d does not merge with the first: the children of the first are gone.
  EXPECT_EQ(Child(d, "old"), nullptr);
  EXPECT_NE(Child(d, "new"), nullptr);
  Pakvol_FsindexEntry* f = Child(index->root, "f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->mtime, 4);
  // The size is that of the second record's chunk alone, not 1 + 2.
  EXPECT_EQ(f->file.fileSize, 2);
  Pakvol_FsindexEntry* cut = Child(index->root, "ab");
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->nameLength, 2);
  EXPECT_EQ(cut->mtime, 5);
  Pakvol_FsindexFini(index);
}

TEST(FsindexIO, WholeNamesKeepZeroBytesAsUPlus0000AndRefuseNamesTooLongThen) {
  std::string bytes = Sig()
                          .I(3)
                          .B(3)
                          .S(std::string("a\0b", 3))
                          .B(0)
                          .W(1)
                          .I(0)
                          .B(3)
                          .S(std::string("a\0c", 3))
                          .B(0)
                          .W(2)
                          .I(0)
                          .B(2)
                          .S(std::string("\0\0", 2))
                          .B(0)
                          .W(3)
                          .I(0)
                          .I(0)
                          .b;
  // Cut at the zero byte, the first two names would both be "a" and the third empty. Kept whole,
  // they stay three children.
  Pakvol_Fsindex* index = Import(bytes, true);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->root->dir.childCount, 3);
  // The literal is split because "\x80b" would be read as a single hex escape.
  ASSERT_NE(Child(index->root,
                  "a\xC0\x80"
                  "b"),
            nullptr);
  EXPECT_EQ(Child(index->root,
                  "a\xC0\x80"
                  "b")
                ->mtime,
            1);
  ASSERT_NE(Child(index->root,
                  "a\xC0\x80"
                  "c"),
            nullptr);
  EXPECT_EQ(Child(index->root,
                  "a\xC0\x80"
                  "c")
                ->mtime,
            2);
  ASSERT_NE(Child(index->root, "\xC0\x80\xC0\x80"), nullptr);
  Pakvol_FsindexFini(index);
  // 255 bytes with a zero byte would take 256 in that form: not stored.
  std::string longName(255, 'x');
  longName[100] = '\0';
  std::string tooLong = Sig().I(1).B(255).S(longName).B(0).W(0).I(0).I(0).b;
  EXPECT_EQ(Import(tooLong, true), nullptr);
  std::string fits(254, 'x');
  // One zero byte makes 254 bytes into 255, the most that the length byte of a record can say.
  fits[0] = '\0';
  Pakvol_Fsindex* fitting = Import(Sig().I(1).B(254).S(fits).B(0).W(0).I(0).I(0).b, true);
  ASSERT_NE(fitting, nullptr);
  EXPECT_EQ(Child(fitting->root, "\xC0\x80" + std::string(253, 'x'))->nameLength, 255);
  Pakvol_FsindexFini(fitting);
}

TEST(FsindexIO, FileSizeSumsSignedSizesInSixtyFourBits) {
  struct Case {
    std::vector<int> chunks;
    int64_t size;
  };
  // Two sizes of 0x7FFFFFFF add up to 4294967294, more than an int holds. Negative sizes count as
  // they are, -5 + 2 = -3, and the 9s show that the first two ints of a chunk stay out of the sum.
  for (const Case& c : {Case{{}, 0}, Case{{0, 0, 0x7FFFFFFF, 1, 0, 0x7FFFFFFF}, 4294967294LL},
                        Case{{0, 0, -5, 0, 0, 2}, -3}, Case{{9, 9, INT_MIN}, INT_MIN}}) {
    Blob b = Sig().I(1).Child("f", 0, int(c.chunks.size() / 3));
    for (int v : c.chunks) b.I(v);
    Pakvol_Fsindex* index = Import(b.I(0).b);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(Child(index->root, "f")->file.fileSize, c.size);
    Pakvol_FsindexFini(index);
  }
}

// Metadata import keeps every item wholly within the export, up to the first
// that is not, or is malformed.
TEST(FsindexIO, ImportKeepsMetadataUpToTheFirstBadItem) {
  // A root without children and no metadata count; each case appends its own section.
  const std::string tree = Sig().I(0).b;
  struct Case {
    const char* what;
    std::string meta;
    std::vector<std::pair<std::string, std::string>> items;
  };
  // An item is a length, the key, a zero byte and the value, and the length covers all but itself:
  // key "a" with value "1" has length 3. After a bad item the import stops, even when a good one
  // follows, as with "c" in three of the rows.
  const std::vector<Case> cases = {
      {"no section", "", {}},
      {"count cut", Blob().B(0).B(0).B(1).b, {}},
      {"count only", Blob().I(1).b, {}},
      {"count zero and junk", Blob().I(0).S("garbage").b, {}},
      {"negative count", Blob().I(-1).I(3).S("a").B(0).S("b").b, {}},
      {"two of three",
       Blob().I(3).I(3).S("a").B(0).S("1").I(3).S("b").B(0).S("2").b,
       {{"a", "1"}, {"b", "2"}}},
      {"length past end",
       Blob().I(2).I(3).S("a").B(0).S("1").I(99).S("b").B(0).S("2").b,
       {{"a", "1"}}},
      {"negative length",
       Blob().I(3).I(3).S("a").B(0).S("1").I(-4).I(3).S("c").B(0).S("3").b,
       {{"a", "1"}}},
      {"no zero byte",
       Blob().I(3).I(3).S("a").B(0).S("1").I(2).S("bb").I(3).S("c").B(0).S("3").b,
       {{"a", "1"}}},
      {"zero length", Blob().I(2).I(0).I(3).S("c").B(0).S("3").b, {}},
      {"length cut", Blob().I(2).I(3).S("a").B(0).S("1").B(0).B(0).b, {{"a", "1"}}},
      {"empty key and value", Blob().I(1).I(1).B(0).b, {{"", ""}}},
      {"binary value",
       Blob().I(1).I(5).S("k").B(0).B(0).B(255).B(0).b,
       {{"k", std::string("\0\xFF\0", 3)}}},
      {"repeat wins", Blob().I(2).I(3).S("k").B(0).S("1").I(3).S("k").B(0).S("2").b, {{"k", "2"}}},
      {"trailing bytes", Blob().I(1).I(3).S("k").B(0).S("v").S("tail").b, {{"k", "v"}}},
  };
  for (const Case& c : cases) {
    Pakvol_Fsindex* index = Import(tree + c.meta);
    // Bad metadata does not refuse the export as long as the tree is whole.
    ASSERT_NE(index, nullptr) << c.what;
    // The count shows items that were kept but should not have been, which the lookups below would
    // miss.
    EXPECT_EQ(MetaCount(index), int(c.items.size())) << c.what;
    for (const auto& kv : c.items)
      EXPECT_EQ(MetaBytes(index, kv.first.c_str()), kv.second) << c.what;
    Pakvol_FsindexFini(index);
  }
}

// Sizes around the 64 KiB growth steps: a file's chunks and a metadata value.
TEST(FsindexIO, ExportGrowsAcrossCapacitySteps) {
  // A chunk takes 12 bytes: 5461 chunks are 65532 bytes, just below 64 KiB, and 5462 are 65544,
  // just above. 10923 and 21846 are the first counts past 128 and 256 KiB.
  for (int count : {5455, 5456, 5461, 5462, 10920, 10923, 21845, 21846}) {
    Pakvol_Fsindex* index = Pakvol_FsindexInit();
    std::vector<int> chunks;
    for (int i = 0; i < 3 * count; i++) chunks.push_back(i * 7 - 1000);
    ASSERT_NE(AddFile(index->root, "big", 1, chunks), nullptr);
    std::string out = Export(index);
    // 14 + 3 is the record of "big"; the last 4 bytes are the metadata count.
    EXPECT_EQ(out.size(), 8u + 4 + 14 + 3 + 12u * count + 4) << count;
    Pakvol_Fsindex* back = Import(out);
    ASSERT_NE(back, nullptr);
    Pakvol_FsindexEntry* f = Child(back->root, "big");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::vector<int>(f->file.chunks, f->file.chunks + 3 * count), chunks) << count;
    Pakvol_FsindexFini(back);
    Pakvol_FsindexFini(index);
  }
  for (int valueLength : {0, 65520, 65526, 65527, 65536, 200000}) {
    Pakvol_Fsindex* index = Pakvol_FsindexInit();
    std::string value(valueLength, '\x5A');
    Pakvol_FsindexSetMetadata(
        index, "v",
        Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(value.data()), valueLength));
    Pakvol_FsindexSetMetadata(index, "w", Tcl_NewStringObj("x", -1));
    std::string out = Export(index);
    // After the signature and the two counts, "v" takes 4 + 2 bytes and its value, and "w" takes 4
    // + 3. The sum is the same whichever item is written first.
    EXPECT_EQ(out.size(), 8u + 4 + 4 + 4 + 2 + valueLength + 4 + 3) << valueLength;
    Pakvol_Fsindex* back = Import(out);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(MetaBytes(back, "v"), value);
    EXPECT_EQ(MetaBytes(back, "w"), "x");
    Pakvol_FsindexFini(back);
    Pakvol_FsindexFini(index);
  }
}

TEST(FsindexIO, SlotFormIsRebuiltInExportOrderWithoutHoles) {
  Pakvol_Fsindex* index = Pakvol_FsindexInit();
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g"})
    ASSERT_NE(AddFile(index->root, n, 0, {}), nullptr);
  ObjRef b(Tcl_NewListObj(0, nullptr));
  Tcl_ListObjAppendElement(nullptr, b.get(), Tcl_NewStringObj("b", -1));
  ASSERT_EQ(Pakvol_FsindexUnset(index, b.get()), 1);
  // Takes the slot that b has left, so it comes second in the export although it was added last.
  Pakvol_FsindexEntry* eight = AddDir(index->root, "eight", 0);
  // Eight children put this directory in table form, while the root with seven stays in slot form.
  for (int i = 0; i < 8; i++) ASSERT_NE(AddFile(eight, "x" + std::to_string(i), 0, {}), nullptr);
  // root: a, eight (refilled hole 1), c, d, e, f, g
  Pakvol_Fsindex* back = Import(Export(index));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->root->dir.isHashed, 0);
  const char* order[] = {"a", "eight", "c", "d", "e", "f", "g"};
  for (int i = 0; i < 7; i++) {
    ASSERT_NE(back->root->dir.childSlots[i], nullptr) << i;
    EXPECT_STREQ(back->root->dir.childSlots[i]->name, order[i]);
  }
  // The seven children fill the first slots without a gap, and the one after them is empty.
  EXPECT_EQ(back->root->dir.childSlots[7], nullptr);
  EXPECT_EQ(Child(back->root, "eight")->dir.isHashed, 1);
  EXPECT_EQ(Child(back->root, "eight")->dir.childCount, 8);
  Pakvol_FsindexFini(back);
  Pakvol_FsindexFini(index);
}

// A chain a million directories deep: export, import and re-export walk it
// without recursion. A recursive walk would exhaust the C stack.
TEST(FsindexIO, MillionLevelsExportAndImport) {
  const int levels = 1000000;
  Pakvol_Fsindex* index = Pakvol_FsindexInit();
  Pakvol_FsindexEntry* dir = index->root;
  // Each level has its depth as mtime, so a level lost or swapped on the way is noticed.
  for (int i = 0; i < levels; i++) {
    dir = AddDir(dir, "a", i);
    ASSERT_NE(dir, nullptr);
  }
  std::string out = Export(index);
  // Freeing goes through the same million levels, so it must not recurse either.
  Pakvol_FsindexFini(index);
  // Each level is a record of 15 bytes and a child count of 4.
  ASSERT_EQ(out.size(), 8u + 4 + 19u * levels + 4);
  EXPECT_EQ(out.substr(0, 30), Sig().I(1).Child("a", 0, -1).I(1).Child("a", 1, -1).b.substr(0, 30));

  Pakvol_Fsindex* back = Import(out);
  ASSERT_NE(back, nullptr);
  dir = back->root;
  for (int i = 0; i < levels; i++) {
    ASSERT_EQ(dir->dir.childCount, 1) << i;
    // An only child sits in the first slot, so no search is needed.
    dir = dir->dir.childSlots[0];
    ASSERT_EQ(dir->mtime, i);
  }
  EXPECT_EQ(dir->dir.childCount, 0);
  EXPECT_EQ(Export(back), out);
  Pakvol_FsindexFini(back);

  // Cut inside the deepest levels: refused as a whole.
  EXPECT_EQ(Import(out.substr(0, out.size() - 40)), nullptr);
}

// ---- round trip over random trees ----

struct TreeGen {
  // The seed fixes the sequence, so a seed named in a failure builds the same tree again with the
  // same standard library.
  std::mt19937 rng;

  explicit TreeGen(unsigned seed) : rng(seed) {}
  // Both ends are included.
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  std::string Name() {
    // Pieces of one, two and three UTF-8 bytes, so that the byte length of a name differs from its
    // number of characters.
    static const char* pieces[] = {"a", "B", "z9", ".", "-", "\xC3\xA9", "\xE2\x82\xAC", " ", "_"};
    std::string n;
    // About one name in 21 is long. The last piece can go at most two bytes past len, so names end
    // at 202 bytes or less.
    int len = Uniform(0, 20) == 0 ? 200 : Uniform(1, 12);
    while (int(n.size()) < len) n += pieces[Uniform(0, 8)];
    if (n.size() > 255) n.resize(255);
    return n;
  }
  // The shift spreads the times over widths from 64 down to 24 bits and keeps the sign, so times
  // before 1970 occur too.
  int64_t Mtime() { return int64_t(uint64_t(rng()) << 32 | rng()) >> Uniform(0, 40); }
  std::vector<int> Chunks(int chunks) {
    std::vector<int> t;
    // Whole 32-bit values, so chunk sizes are often negative and the file size is a signed sum.
    for (int i = 0; i < 3 * chunks; i++) t.push_back(int(rng()));
    return t;
  }
  void AddFileTo(Pakvol_FsindexEntry* dir, int maxBlocks) {
    int r = Uniform(0, 9);
    // Three files in ten have no chunks, five have 1 to 20, and two have anything up to maxBlocks.
    int chunks = r < 3 ? 0 : r < 8 ? Uniform(1, 20) : Uniform(0, maxBlocks);
    AddFile(dir, Name(), Mtime(), Chunks(chunks));  // NULL when a directory has the name
  }
  // Fills dir with `width` children; directories recurse while depth lasts.
  void Fill(Pakvol_FsindexEntry* dir, int width, int depth) {
    // Names can repeat, so dir may end up with fewer than `width` children.
    for (int i = 0; i < width; i++) {
      // One child in four becomes a directory. At depth 0 only files are made, which ends the
      // recursion.
      if (depth > 0 && Uniform(0, 3) == 0) {
        Pakvol_FsindexEntry* sub = AddDir(dir, Name(), Mtime());
        if (sub == nullptr) continue;  // the name was a file's
        // The widths lie around the change from slot form at 7 children to table form at 8.
        static const int widths[] = {0, 1, 3, 7, 8, 9, 20};
        Fill(sub, widths[Uniform(0, 6)], depth - 1);
      } else {
        AddFileTo(dir, 3000);
      }
    }
  }
};

// Compares two directories entry by entry; for slot form the order too.
void ExpectSameDirectory(Pakvol_FsindexEntry* a, Pakvol_FsindexEntry* b, const std::string& where) {
  ASSERT_EQ(a->dir.childCount, b->dir.childCount) << where;
  // The import chooses the form by the number of children alone.
  EXPECT_EQ(b->dir.isHashed, a->dir.childCount >= 8 ? 1 : 0) << where;
  std::vector<Pakvol_FsindexEntry*> ka = Children(a), kb = Children(b);
  ASSERT_EQ(ka.size(), kb.size()) << where;
  for (size_t i = 0; i < ka.size(); i++) {
    Pakvol_FsindexEntry* x = ka[i];
    // Table form keeps no order, so the partner is looked up by name; in slot form it must stand
    // at the same place.
    Pakvol_FsindexEntry* y = a->dir.isHashed ? Child(b, x->name) : kb[i];
    std::string at = where + "/" + x->name;
    ASSERT_NE(y, nullptr) << at;
    EXPECT_STREQ(x->name, y->name) << at;
    EXPECT_EQ(x->nameLength, y->nameLength) << at;
    EXPECT_EQ(x->mtime, y->mtime) << at;
    // Must hold before the branch below, which reads the directory or the file part of both
    // entries by the kind of x alone.
    ASSERT_EQ(x->chunkCount, y->chunkCount) << at;
    if (x->chunkCount == -1) {
      ExpectSameDirectory(x, y, at);
    } else {
      EXPECT_EQ(x->file.fileSize, y->file.fileSize) << at;
      EXPECT_EQ(std::vector<int>(x->file.chunks, x->file.chunks + 3 * x->chunkCount),
                std::vector<int>(y->file.chunks, y->file.chunks + 3 * y->chunkCount))
          << at;
    }
  }
}

TEST(FsindexIO, RandomTreesSurviveExportAndImport) {
  for (unsigned seed = 1; seed <= 12; seed++) {
    TreeGen gen(seed);
    Pakvol_Fsindex* index = Pakvol_FsindexInit();
    gen.Fill(index->root, gen.Uniform(1, 12), 5);
    // Fixed features in every tree: 7, 8 and a few hundred children, a file
    // of more than 64 KiB of chunks, holes in a slot-form directory.
    static const int widths[] = {7, 8, 300};
    for (int w : widths) {
      Pakvol_FsindexEntry* d = AddDir(index->root, "w" + std::to_string(w), w);
      ASSERT_NE(d, nullptr);
      for (int i = 0; i < w; i++) gen.AddFileTo(d, 50);
    }
    // 6000 chunks are 72000 bytes.
    ASSERT_NE(AddFile(index->root, "huge", -1, gen.Chunks(6000)), nullptr);
    Pakvol_FsindexEntry* holes = AddDir(index->root, "holes", 0);
    for (const char* n : {"p", "q", "r", "s"}) AddFile(holes, n, 0, {});
    ObjRef path(Tcl_NewStringObj("holes q", -1));
    // Removes q from between p and r; the export must pass over the empty slot and count three
    // children.
    ASSERT_EQ(Pakvol_FsindexUnset(index, path.get()), 1);
    std::vector<std::string> values;
    // The limit is drawn anew on each pass, so the number of items stored is known only from
    // values.size().
    for (int i = 0; i < gen.Uniform(0, 6); i++) {
      std::string v;
      for (int k = gen.Uniform(0, 300); k > 0; k--) v += char(gen.Uniform(0, 255));
      Pakvol_FsindexSetMetadata(
          index, ("key" + std::to_string(i)).c_str(),
          Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(v.data()), int(v.size())));
      values.push_back(v);
    }

    std::string out = Export(index);
    Pakvol_Fsindex* back = Import(out);
    ASSERT_NE(back, nullptr) << seed;
    ExpectSameDirectory(index->root, back->root, "seed " + std::to_string(seed));
    ASSERT_EQ(MetaCount(back), int(values.size()));
    for (size_t i = 0; i < values.size(); i++) {
      EXPECT_EQ(MetaBytes(back, ("key" + std::to_string(i)).c_str()), values[i]) << seed;
    }
    // Only the sizes are compared, because table-form directories and metadata may be written in
    // another order the second time.
    EXPECT_EQ(Export(back).size(), out.size()) << seed;
    Pakvol_FsindexFini(back);
    Pakvol_FsindexFini(index);
  }
}

}  // namespace
