// Units of the pages store below the Tcl command: what scripts cannot see
// (users, table growth, word arrays, reference counts, the caller's result).

#include "pages.h"

#include <gtest/gtest.h>
#include <tcl.h>
#include <unistd.h>

#include <map>
#include <string>

#include "common.h"
#include "pagesCmd.h"
#include "pagesCompr.h"
#include "unit_support.h"

namespace {

// A fresh path in the temporary folder; the file is removed at the end.
class ScratchPath {
 public:
  // The process id and a counter make the path unique among running test programs and within this
  // one. A file left from an earlier run is removed, as opening would otherwise find its content.
  ScratchPath() {
    static int seq = 0;
    path_ = "/tmp/pages_test-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
    unlink(path_.c_str());
  }
  ~ScratchPath() { unlink(path_.c_str()); }
  // The object has no reference yet; callers that keep it wrap it in an ObjRef.
  Tcl_Obj* obj() const { return Tcl_NewStringObj(path_.c_str(), -1); }

 private:
  std::string path_;
};

// Opens the path for writing without a cache and without compression, unless told otherwise. The
// two lists matter with compression 255, and a list that cannot be parsed gives a null result.
Pakvol_Pages* Open(const ScratchPath& path, int compression = 0, Tcl_Obj* compress = nullptr,
                   Tcl_Obj* decompress = nullptr) {
  ObjRef name(path.obj());
  return Pakvol_PagesInit(PakvolUnitInterp(), name.get(), 0, compression, nullptr, 0, 0, 0,
                          compress, decompress);
}

// Returns the page number. Bytes that are already stored get the number of the earlier page, and a
// failed write gives -1.
int Add(Pakvol_Pages* pages, const std::string& data) {
  ObjRef obj(Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<int>(data.size())));
  return Pakvol_PageAdd(pages, obj.get());
}

// ASSERT returns from the function it stands in, so it needs this void function, and after a
// failure the calling test still goes on.
void Eval(const char* script) { ASSERT_EQ(Tcl_Eval(PakvolUnitInterp(), script), TCL_OK) << script; }

TEST(Pages, UsersLearnOfTheFinalFreeOnly) {
  ScratchPath path;
  Pakvol_Pages* pages = Open(path);
  ASSERT_NE(pages, nullptr);
  Pakvol_PagesUser a, b, c;
  Pakvol_PagesAttachUser(pages, &a);
  Pakvol_PagesAttachUser(pages, &b);
  Pakvol_PagesAttachUser(pages, &c);
  // This user was attached between the other two, so the link between its neighbours has to be
  // closed. The later checks on a and c would show a broken list.
  Pakvol_PagesDetachUser(&b);
  EXPECT_EQ(b.pages, nullptr);
  Pakvol_PagesDetachUser(&b);  // twice is harmless

  // Finalised while held: the users still see the object until it is freed.
  Tcl_Preserve(pages);
  // Tcl_Preserve holds the memory, so this call only schedules the free. It takes place in
  // Tcl_Release, and that is when the users' pointers are cleared.
  Pakvol_PagesFini(pages);
  EXPECT_EQ(a.pages, pages);
  EXPECT_EQ(c.pages, pages);
  Tcl_Release(pages);
  EXPECT_EQ(a.pages, nullptr);
  EXPECT_EQ(c.pages, nullptr);
  EXPECT_EQ(a.next, nullptr);
  EXPECT_EQ(c.prev, nullptr);
  Pakvol_PagesDetachUser(&a);  // after the free: nothing to unlink
}

// Every setting given to the opening function reaches the object, and an
// aside's options carry what it shares with its main object.
TEST(Pages, OpenTakesItsOptionsAndAsidesInheritThem) {
  ScratchPath path;
  ObjRef name(path.obj());
  Pakvol_PagesOptions options;
  Pakvol_PagesOptionsInit(&options);
  EXPECT_EQ(options.compression, 1);
  EXPECT_EQ(options.hashKind, 0);
  EXPECT_EQ(options.cacheSize, 0);
  options.compression = 0;
  options.hashKind = 1;
  // Asks for more than the maximum; the object is expected to hold the clamped size.
  options.cacheSize = PAKVOL_CACHE_SLOTS + 5;
  Pakvol_Pages* pages = Pakvol_PagesOpen(PakvolUnitInterp(), name.get(), &options);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->compression, 0);
  EXPECT_EQ(pages->hashKind, 1);
  EXPECT_EQ(pages->cache.size, PAKVOL_CACHE_SLOTS);
  EXPECT_EQ(pages->isAside, 0);

  Pakvol_PagesOptions aside;
  // Only the compression and the hash kind come from the main object. An aside is writable and
  // starts with no signature and no commands of its own.
  Pakvol_PagesAsideOptions(pages, &aside);
  EXPECT_EQ(aside.compression, 0);
  EXPECT_EQ(aside.hashKind, 1);
  EXPECT_EQ(aside.isAside, 1);
  EXPECT_EQ(aside.readOnly, 0);
  EXPECT_EQ(aside.useEndOffset, 0);
  EXPECT_EQ(aside.signature, nullptr);
  EXPECT_EQ(aside.compressCommand, nullptr);
  EXPECT_EQ(aside.decompressCommand, nullptr);

  // A kind set later reaches the aside attached meanwhile.
  ScratchPath asidePath;
  ObjRef asideName(asidePath.obj());
  // From here the main object has charge of the aside: the test finishes only the main one.
  Pakvol_PagesSetAside(pages, Pakvol_PagesOpen(PakvolUnitInterp(), asideName.get(), &aside));
  ASSERT_NE(pages->asidePages, nullptr);
  Pakvol_PagesSetHashKind(pages, 0);
  EXPECT_EQ(pages->hashKind, 0);
  EXPECT_EQ(pages->asidePages->hashKind, 0);
  Pakvol_PagesFini(pages);
}

TEST(Pages, TablesDoubleAtThe257thPage) {
  ScratchPath path;
  Pakvol_Pages* pages = Open(path);
  EXPECT_EQ(pages->tableCapacity, 256);
  // Every text is new, so the numbers count up and the tables fill exactly, without growing.
  for (int i = 0; i < 256; i++) ASSERT_EQ(Add(pages, "page " + std::to_string(i)), i);
  EXPECT_EQ(pages->tableCapacity, 256);
  EXPECT_EQ(Add(pages, "page 256"), 256);
  EXPECT_EQ(pages->tableCapacity, 512);
  // A page stored before the growth is still found by its digest, so doubling the tables kept the
  // old entries.
  EXPECT_EQ(Add(pages, "page 3"), 3);
  Pakvol_PagesFini(pages);

  // Loading grows the tables to the page count read.
  ObjRef name(path.obj());
  pages =
      Pakvol_PagesInit(PakvolUnitInterp(), name.get(), 1, 0, nullptr, 0, 0, 0, nullptr, nullptr);
  ASSERT_NE(pages, nullptr);
  // The repeated "page 3" was not stored again, so the file holds 257 pages, one too many for a
  // capacity of 256.
  EXPECT_EQ(pages->pageCount, 257);
  EXPECT_EQ(pages->tableCapacity, 512);
  Pakvol_PagesFini(pages);
}

// The tables derived from the page tables, against an oracle built from
// those: running totals of the sizes, and for each page the next higher page
// with the same digest.
void ExpectDerivedTablesMatch(Pakvol_Pages* pages, const char* when) {
  // pageEnds[i] is where page i ends, counted from the start of the page data: sizes 5 and 7 give
  // ends 5 and 12.
  Tcl_WideInt total = 0;
  for (int i = 0; i < pages->pageCount; i++) {
    total += pages->pageSizes[i];
    ASSERT_EQ(pages->pageEnds[i], total) << when << ", page " << i;
  }
  EXPECT_EQ(Pakvol_PagesRegionEnd(pages), pages->dataOffset + total) << when;
  EXPECT_EQ(Pakvol_GetFilesize(pages), Pakvol_PagesRegionEnd(pages)) << when;
  std::map<std::string, int> lowestAbove;
  // Going downwards, the map holds the lowest page above i for each digest, which is what next[i]
  // must name. For digests A B A, pages 2 and 1 have -1 and page 0 has 2.
  for (int i = pages->pageCount - 1; i >= 0; i--) {
    std::string digest(reinterpret_cast<const char*>(pages->pageDigests + 16 * i), 16);
    auto found = lowestAbove.find(digest);
    ASSERT_EQ(pages->digests.next[i], found == lowestAbove.end() ? -1 : found->second)
        << when << ", page " << i;
    lowestAbove[digest] = i;
  }
  // The map ends with one entry per distinct digest, the number that the index counts.
  EXPECT_EQ(pages->digests.count, static_cast<int>(lowestAbove.size())) << when;
  EXPECT_GE(pages->digests.slotCount, 2 * pages->digests.count) << when;
  // A power of two has a single bit set, so it shares none with the number below it: 512 & 511 is
  // 0.
  EXPECT_EQ(pages->digests.slotCount & (pages->digests.slotCount - 1), 0) << when;
}

// The number makes each page distinct, and up to 60 extra letters vary the sizes that the running
// totals add up: k = 62 gives "page 62z".
std::string DerivedPage(int k) { return "page " + std::to_string(k) + std::string(k % 61, 'z'); }

TEST(Pages, DerivedTablesFollowAppendsAndLoads) {
  // This checksum command returns 7 for any data, so in crc32 mode the pages below cannot be told
  // apart by checksum.
  Eval("namespace eval ::pakvol {}; proc ::pakvol::getCRC32 {data} {return 7}");
  ScratchPath path;
  Pakvol_Pages* pages = Open(path, 1);
  ASSERT_NE(pages, nullptr);
  ExpectDerivedTablesMatch(pages, "new");
  // Enough distinct digests to grow the tables and the slots twice; every
  // fifth add repeats an earlier page.
  for (int k = 0; k < 1100; k++) {
    ASSERT_EQ(Add(pages, DerivedPage(k)), k);
    // Repeats an earlier page, for example page 2 at k = 4. It takes no new number, which is why
    // page k + 1 still gets k + 1.
    if (k % 5 == 4) ASSERT_EQ(Add(pages, DerivedPage(k / 2)), k / 2);
  }
  // An empty page is a page like the others and takes the number after 0 to 1099.
  ASSERT_EQ(Add(pages, ""), 1100);
  ExpectDerivedTablesMatch(pages, "md5 adds");
  // crc32 words that collide: pages of one length share a digest.
  Pakvol_PagesSetHashKind(pages, 1);
  // "c100" to "c139" have the same length and checksum and so the same digest. They still get 40
  // new numbers, since an equal digest alone does not make a page a repeat.
  for (int k = 0; k < 40; k++) ASSERT_EQ(Add(pages, "c" + std::to_string(100 + k)), 1101 + k);
  // This was added at k = 20 as page 1101 + 20. It is found among the 40 pages of its digest by
  // comparing contents.
  ASSERT_EQ(Add(pages, "c120"), 1121);
  ExpectDerivedTablesMatch(pages, "crc32 adds");
  Pakvol_PagesFini(pages);

  pages = Open(path, 1);
  ASSERT_NE(pages, nullptr);
  // 1100 distinct pages, the empty one and 40 in crc32 mode; the repeats add nothing.
  EXPECT_EQ(pages->pageCount, 1141);
  ExpectDerivedTablesMatch(pages, "reopened");
  Pakvol_PagesSetHashKind(pages, 1);
  // The last page of the shared list is found after loading, and the next line adds a further page
  // with that same digest.
  EXPECT_EQ(Add(pages, "c139"), 1140);
  EXPECT_EQ(Add(pages, "c999"), 1141);
  Pakvol_PagesSetHashKind(pages, 0);
  // Pages stored under the first hash kind are found again once that kind is set, although crc32
  // pages have been added since.
  EXPECT_EQ(Add(pages, DerivedPage(777)), 777);
  EXPECT_EQ(Add(pages, "after reopen"), 1142);
  ExpectDerivedTablesMatch(pages, "adds after reopen");
  Pakvol_PagesFini(pages);
  Eval("rename ::pakvol::getCRC32 {}");
}

TEST(PagesCompr, CustomWordArrays) {
  struct Case {
    const char* list;
    int count;  // words + data slot; 0: no command
  };
  // The count includes one slot for the data: "a b c" gives 3 + 1, and the braced pair is a single
  // word, so 2 + 1. An empty list has no slot at all and means that there is no command.
  const Case cases[] = {{"a b c", 4}, {"single", 2}, {"", 0}, {"{two words} x", 3}};
  for (const Case& c : cases) {
    ScratchPath path;
    ObjRef list(Tcl_NewStringObj(c.list, -1));
    Pakvol_Pages* pages = Open(path, 255, list.get(), list.get());
    ASSERT_NE(pages, nullptr) << c.list;
    EXPECT_EQ(pages->compr.customCompressCount, c.count) << c.list;
    EXPECT_EQ(pages->compr.customDecompressCount, c.count) << c.list;
    if (c.count > 0) {
      // The data slot is empty at rest: the array is NULL-terminated.
      EXPECT_EQ(pages->compr.customCompressWords[c.count - 1], nullptr);
      EXPECT_NE(pages->compr.customCompressWords[c.count - 2], nullptr);
    } else {
      EXPECT_EQ(pages->compr.customCompressWords, nullptr);
    }
    Pakvol_PagesFini(pages);
  }
}

TEST(PagesCompr, UnparsableListCreatesNothing) {
  ScratchPath path;
  ObjRef bad(Tcl_NewStringObj("a {b", -1));
  // Each list is tried alone, so either one is enough to refuse the object. This happens before
  // the file is touched, as the access check below shows.
  EXPECT_EQ(Open(path, 255, bad.get(), nullptr), nullptr);
  EXPECT_EQ(Open(path, 255, nullptr, bad.get()), nullptr);
  ObjRef name(path.obj());
  EXPECT_EQ(Tcl_FSAccess(name.get(), F_OK), -1);  // no file was opened
}

TEST(PagesCompr, ZlibWordsAreChosenAtCreation) {
  ScratchPath path;
  Pakvol_Pages* pages = Open(path, 1);
  // The words are the command, its subcommand and then the data, so the data goes to index 2 of 3.
  EXPECT_EQ(pages->compr.zlibDataIndex, 2);
  EXPECT_EQ(pages->compr.zlibWordCount, 3);
  // The command word is the same object in both arrays, not merely equal text.
  EXPECT_EQ(pages->compr.zlibCompressWords[0], pages->compr.zlibDecompressWords[0]);
  EXPECT_STREQ(Tcl_GetString(pages->compr.zlibCompressWords[1]), "deflate");
  EXPECT_STREQ(Tcl_GetString(pages->compr.zlibDecompressWords[1]), "inflate");
  Pakvol_PagesFini(pages);

  // Hides the zlib command only while the object is created. It is back before the checks, so they
  // also show that the choice of words is made once.
  Eval("rename ::zlib ::savedZlib");
  ScratchPath other;
  pages = Open(other, 1);
  Eval("rename ::savedZlib ::zlib");
  // Five fixed words come before the data, which takes index 5 of 6.
  EXPECT_EQ(pages->compr.zlibDataIndex, 5);
  EXPECT_EQ(pages->compr.zlibWordCount, 6);
  const char* compress[] = {"::vfs::zip", "-mode", "compress", "-nowrap", "1"};
  const char* decompress[] = {"::vfs::zip", "-mode", "decompress", "-nowrap", "1"};
  for (int i = 0; i < 5; i++) {
    EXPECT_STREQ(Tcl_GetString(pages->compr.zlibCompressWords[i]), compress[i]);
    EXPECT_STREQ(Tcl_GetString(pages->compr.zlibDecompressWords[i]), decompress[i]);
    // One object per distinct word, holding one reference.
    EXPECT_EQ(pages->compr.zlibCompressWords[i]->refCount, 1);
  }
  EXPECT_EQ(pages->compr.zlibCompressWords[4], pages->compr.zlibDecompressWords[4]);
  // Index 2 is the mode, "compress" or "decompress", and has to differ.
  EXPECT_NE(pages->compr.zlibCompressWords[2], pages->compr.zlibDecompressWords[2]);
  Pakvol_PagesFini(pages);
}

// Each call that evaluates a script leaves the caller's result object in place.
TEST(PagesCompr, CallersResultSurvivesEveryEvaluation) {
  Tcl_Interp* interp = PakvolUnitInterp();
  Eval("proc failingCompress {data} {error boom}");
  struct Case {
    const char* compress;
    int hashKind;
    const char* crcBody;  // NULL: no CRC command
  };
  const Case cases[] = {{"failingCompress", 0, nullptr},
                        {"zlib deflate", 0, nullptr},
                        {"zlib deflate", 1, "error crcBoom"},
                        {"zlib deflate", 1, "zlib crc32 $data"},
                        {"noSuchCommand", 1, nullptr}};
  for (const Case& c : cases) {
    // Removes the checksum command that the previous case may have left, so that a null body
    // really means that there is none. The catch covers the case where nothing was defined.
    Eval("namespace eval ::pakvol {}; catch {rename ::pakvol::getCRC32 {}}");
    if (c.crcBody != nullptr) {
      Eval(("proc ::pakvol::getCRC32 {data} {" + std::string(c.crcBody) + "}").c_str());
    }
    ScratchPath path;
    ObjRef command(Tcl_NewStringObj(c.compress, -1));
    ObjRef inflate(Tcl_NewStringObj("zlib inflate", -1));
    Pakvol_Pages* pages = Open(path, 255, command.get(), inflate.get());
    Pakvol_PagesSetHashKind(pages, c.hashKind);
    Tcl_Obj* before = Tcl_NewStringObj("the caller's result", -1);
    // The interpreter takes a reference of its own. The checks below compare pointers, so putting
    // back an equal text in a new object would not pass.
    Tcl_SetObjResult(interp, before);
    std::string page(2000, 'p');
    // The add succeeds in every row: a failing or unknown compression command and a failing or
    // missing checksum do not lose the page.
    EXPECT_EQ(Add(pages, page), 0) << c.compress;
    EXPECT_EQ(Tcl_GetObjResult(interp), before) << c.compress;
    // The reference to the data that was checksummed is not kept after the add.
    EXPECT_EQ(pages->crcData, nullptr);
    Tcl_Obj* back = Pakvol_PageGet(pages, 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Tcl_GetObjResult(interp), before) << c.compress;
    // There is no cache here, so the page has no reference until this one is taken. It has to be
    // held before the object is finished.
    ObjRef hold(back);
    EXPECT_STREQ(Tcl_GetString(back), page.c_str());
    Pakvol_PagesFini(pages);
  }
  // The last row defines no checksum command, hence the catch.
  Eval("rename failingCompress {}; catch {rename ::pakvol::getCRC32 {}}");
}

TEST(Pages, BorrowedPagesAndTheirCounts) {
  ScratchPath path;
  Pakvol_Pages* pages = Open(path, 1);
  Add(pages, std::string(3000, 'b'));
  // No cache: the caller's own reference decides the page's lifetime.
  Tcl_Obj* page = Pakvol_PageGet(pages, 0);
  ASSERT_NE(page, nullptr);
  // The page is handed out with no reference, so a caller who wants to keep it must take one.
  // Raising and lowering the count, as done next, frees it.
  EXPECT_EQ(page->refCount, 0);
  Tcl_IncrRefCount(page);
  Tcl_DecrRefCount(page);
  // With a cache: the cache's object, with the cache's reference.
  Pakvol_PagesSetCacheSize(pages, 2);
  page = Pakvol_PageGet(pages, 0);
  // The single reference is the cache's. A caller must take its own if the page has to survive an
  // eviction or a resize.
  EXPECT_EQ(page->refCount, 1);
  EXPECT_EQ(Pakvol_PageGet(pages, 0), page);
  EXPECT_EQ(Pakvol_PageGet(pages, -1), nullptr);
  // No aside is attached, so a number with the aside bit finds no page.
  EXPECT_EQ(Pakvol_PageGet(pages, PAKVOL_ASIDE_BIT), nullptr);
  Pakvol_PagesFini(pages);
}

TEST(PagesCompr, EmptyRecords) {
  ScratchPath path;
  Pakvol_Pages* pages = Open(path, 1);
  ObjRef empty(Tcl_NewByteArrayObj(nullptr, 0));
  // Remembers the write position. It must be the same at the end, since an empty record takes no
  // room in the file.
  Tcl_WideInt at = pages->cursor;
  EXPECT_EQ(Pakvol_WritePage(pages, empty.get()), 0);
  // Unlike Pakvol_PageGet, this read hands over a reference. PakvolAdopt takes it without adding
  // another, so the count below is 1 and not 2.
  ObjRef back = PakvolAdopt(Pakvol_ReadPage(pages, 0));
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(back.get()->refCount, 1);  // the caller's
  EXPECT_EQ(Tcl_GetCharLength(back.get()), 0);
  EXPECT_EQ(pages->cursor, at);
  Pakvol_PagesFini(pages);
}

TEST(Pages, CloseKeepsItsResultWhenWritesFail) {
  // Writes to this Linux device fail as if the disk were full; the test is skipped on systems
  // without it.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ObjRef name(Tcl_NewStringObj("/dev/full", -1));
  Pakvol_Pages* pages =
      Pakvol_PagesInit(PakvolUnitInterp(), name.get(), 0, 0, nullptr, 0, 0, 0, nullptr, nullptr);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(Add(pages, "abc"), -1);
  EXPECT_EQ(pages->pageCount, 0);
  EXPECT_EQ(pages->writeFailed, 0);  // a page that failed is simply not there
  // Closing has to write too, and here that failure is recorded in writeFailed. The end position
  // is still returned, and a second close gives the same value although the channel is gone.
  Tcl_WideInt end = Pakvol_PagesClose(pages);
  EXPECT_EQ(pages->writeFailed, 1);
  EXPECT_EQ(pages->channel, nullptr);
  EXPECT_EQ(Pakvol_PagesClose(pages), end);
  Pakvol_PagesFini(pages);
}

TEST(PagesCmd, GetHandleFindsOnlyPagesHandles) {
  Tcl_Interp* interp = PakvolUnitInterp();
  Tcl_CmdInfo info;
  // The interpreter may already have the command from elsewhere, so it is registered only when it
  // is absent.
  if (!Tcl_GetCommandInfo(interp, "::pakvol::pages", &info)) {
    Eval("namespace eval ::pakvol {}");
    ASSERT_EQ(Pakvol_InitPagesCmd(interp), TCL_OK);
  }
  ScratchPath path;
  ObjRef script(Tcl_NewStringObj("::pakvol::pages ", -1));
  Tcl_AppendObjToObj(script.get(), path.obj());
  ASSERT_EQ(Tcl_EvalObjEx(interp, script.get(), 0), TCL_OK);
  // Copied at once, because the next command evaluated in the interpreter replaces the result.
  std::string handle = Tcl_GetStringResult(interp);
  Pakvol_Pages* pages = Pakvol_PagesGetHandle(interp, handle.c_str());
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->interp, interp);
  // An existing command is not enough: neither a Tcl builtin nor the command that creates the
  // handles is a handle itself.
  EXPECT_EQ(Pakvol_PagesGetHandle(interp, "::set"), nullptr);
  EXPECT_EQ(Pakvol_PagesGetHandle(interp, "::pakvol::pages"), nullptr);
  EXPECT_EQ(Pakvol_PagesGetHandle(interp, "::no::such::command"), nullptr);
  Pakvol_PagesUser user;
  Pakvol_PagesAttachUser(pages, &user);
  // Renaming a command to the empty string deletes it, and deleting the handle frees the object.
  // The attached user shows this, since its pointer is cleared only by the final free.
  Eval(("rename " + handle + " {}").c_str());
  EXPECT_EQ(user.pages, nullptr);
  EXPECT_EQ(Pakvol_PagesGetHandle(interp, handle.c_str()), nullptr);
}

}  // namespace
