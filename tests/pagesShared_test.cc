// Units of reading pages from many threads at once: views of decoded,
// verified pages, byte-exact, while the object's own thread adds pages.

#include "pagesShared.h"

#include <gtest/gtest.h>
#include <tcl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "pages.h"
#include "unit_support.h"

namespace {

// Owns a path that no other instance uses, and removes the file and its "-journal" neighbour both
// before and after use. The process id separates test programs running at once and the counter
// separates instances. The counter has no lock, as the tests create these objects on the main
// thread only.
class ScratchPath {
 public:
  ScratchPath() {
    static int seq = 0;
    path_ =
        "/tmp/pakvol-pagesShared_test-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
    unlink(path_.c_str());
    unlink((path_ + "-journal").c_str());
  }
  ~ScratchPath() {
    unlink(path_.c_str());
    unlink((path_ + "-journal").c_str());
  }
  // Returns a new object without a reference; callers put it into an ObjRef.
  Tcl_Obj* obj() const { return Tcl_NewStringObj(path_.c_str(), -1); }

 private:
  std::string path_;
};

// The bytes of page i: different for every page, compressible in part.
std::string PageBytes(int i) {
  // Lengths run from 1000 to 3999: page 2 has 1074 bytes, page 100 has 1000 + 3700 % 3000 = 1700.
  // The content depends on i alone, so any thread can work out what it should see without sharing
  // data.
  std::string bytes(1000 + (i * 37) % 3000, '\0');
  unsigned state = 2166136261u ^ static_cast<unsigned>(i);
  for (size_t k = 0; k < bytes.size(); k++) {
    state = state * 16777619u + 7;
    bytes[k] = k % 3 == 0 ? static_cast<char>('a' + i % 26) : static_cast<char>(state >> 24);
  }
  return bytes;
}

// Verification is on unless a caller turns it off, and the test of the damaged page depends on
// that.
Pakvol_Pages* OpenPages(const ScratchPath& path, int compression, int readOnly, int cacheSize,
                        int verify = 1) {
  ObjRef name(path.obj());
  Pakvol_PagesOptions options;
  Pakvol_PagesOptionsInit(&options);
  options.compression = compression;
  options.readOnly = readOnly;
  options.cacheSize = cacheSize;
  options.verify = verify;
  return Pakvol_PagesOpen(PakvolUnitInterp(), name.get(), &options);
}

// Returns the number of the page, or -1 when it was not added. The Tcl object is made and released
// on the calling thread.
int Add(Pakvol_Pages* pages, const std::string& data) {
  ObjRef obj(Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<int>(data.size())));
  return Pakvol_PageAdd(pages, obj.get());
}

bool ViewIs(const Pakvol_PageView& view, const std::string& bytes) {
  // The length is compared first, so a view of another size is never read beyond its end.
  return view.length == static_cast<Tcl_Size>(bytes.size()) &&
         std::string(reinterpret_cast<const char*>(view.bytes), bytes.size()) == bytes;
}

// 8 threads read every page at once, again and again, while this thread (the
// object's own) adds more; each checks every byte of what it gets.
TEST(PagesShared, EightThreadsReadWhileTheOwnerAdds) {
  struct Case {
    int compression;  // 0 none, 1 zlib, 2 zstd
    int cacheSize;
  } cases[] = {{1, 16}, {2, 0}, {0, 256}};
  for (const Case& c : cases) {
    ScratchPath path;
    Pakvol_Pages* pages = OpenPages(path, c.compression, 0, c.cacheSize);
    ASSERT_NE(pages, nullptr);
    const int first = 120, more = 120;
    for (int i = 0; i < first; i++) ASSERT_EQ(Add(pages, PageBytes(i)), i);
    // Holds how many pages the readers may ask for. It is raised only after an add has returned,
    // so no reader asks for a page that does not exist yet.
    std::atomic<int> added(first);
    std::atomic<bool> done(false);
    // Each thread writes only its own element, and the vectors are read after the joins, so plain
    // ints are enough.
    std::vector<int> bad(8, 0), reads(8, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; t++) {
      // The thread's number is captured by value because the loop goes on changing t while the
      // reader runs.
      readers.emplace_back([&, t] {
        int round = 0;
        // Until the adds are over, then one full pass more.
        for (bool last = false; !last; round++) {
          // The flag is read before the count. It is set after the last add, so a reader that sees
          // it also sees all 240 pages, and its final pass covers them all. In the opposite order
          // the last pass could run with an old count.
          last = done.load();
          int count = added.load();
          for (int k = 0; k < count; k++) {
            // Visits every page once per round, from a different start for each thread and round,
            // so that threads meet on different pages. Thread 2 in round 1 with 120 pages starts
            // at 27 and comes to page 0 at k = 93.
            int i = (k + t * 13 + round) % count;
            Pakvol_PageView view;
            Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
            if (!Pakvol_PageAcquire(pages, i, &view, &failure) || !ViewIs(view, PageBytes(i))) {
              bad[t]++;
            }
            // Released after a failure as well, so a failed acquire must leave a view that can be
            // released.
            Pakvol_PageViewRelease(&view);
            Pakvol_FailureClear(&failure);
            reads[t]++;
          }
        }
      });
    }
    for (int i = first; i < first + more; i++) {
      ASSERT_EQ(Add(pages, PageBytes(i)), i);
      added.store(i + 1);
    }
    done.store(true);
    // All readers must have ended before the object is closed and freed below.
    for (std::thread& reader : readers) reader.join();
    for (int t = 0; t < 8; t++) {
      EXPECT_EQ(bad[t], 0) << "compression " << c.compression << " thread " << t;
      EXPECT_GE(reads[t], first + more);
    }
    // The interpreter's own reads give the same bytes, from the same cache.
    for (int i = 0; i < first + more; i += 17) {
      Tcl_Obj* page = Pakvol_PageGet(pages, i);
      ASSERT_NE(page, nullptr);
      Tcl_Size length = 0;
      const unsigned char* bytes = Tcl_GetByteArrayFromObj(page, &length);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), PageBytes(i));
    }
    Pakvol_PagesClose(pages);
    Pakvol_PagesFini(pages);
  }
}

// A damaged page fails its digest on every thread, and a view outlives the
// object that gave it.
TEST(PagesShared, FailuresAreReportedOnEveryThread) {
  ScratchPath path;
  Pakvol_Pages* writer = OpenPages(path, 0, 0, 0);
  ASSERT_NE(writer, nullptr);
  for (int i = 0; i < 4; i++) ASSERT_EQ(Add(writer, PageBytes(i)), i);
  // The end of page 1 is the start of page 2, counted from dataOffset. Stored without compression,
  // page 2 has 1074 bytes, so 10 bytes further is well inside it. The fields are read here because
  // the object is freed below.
  Tcl_WideInt offset = writer->dataOffset + writer->pageEnds[1] + 10;  // inside page 2
  Pakvol_PagesClose(writer);
  Pakvol_PagesFini(writer);
  {
    ObjRef name(path.obj());
    // Mode "r+" keeps the existing content, so the write changes a single byte.
    Tcl_Channel channel = Tcl_FSOpenFileChannel(nullptr, name.get(), "r+", 0);
    ASSERT_NE(channel, nullptr);
    Tcl_SetChannelOption(nullptr, channel, "-translation", "binary");
    Tcl_Seek(channel, offset, SEEK_SET);
    Tcl_Write(channel, "\xff", 1);
    Tcl_Close(nullptr, channel);
  }
  Pakvol_Pages* pages = OpenPages(path, 0, 1, 8);
  ASSERT_NE(pages, nullptr);
  // Pages 0 to 3 exist, so 4 is the first number past the end. The number with the aside bit has
  // no aside object to refer to and is reported as a missing page too.
  struct Case {
    int number;
    int ok;
    int reason;
  } cases[] = {{0, 1, PAKVOL_REASON_NONE},
               {2, 0, PAKVOL_REASON_DIGEST},
               {4, 0, PAKVOL_REASON_NOPAGE},
               {-1, 0, PAKVOL_REASON_NOPAGE},
               {PAKVOL_ASIDE_BIT, 0, PAKVOL_REASON_NOPAGE}};
  Pakvol_PageView kept;
  for (const Case& c : cases) {
    // Runs each number on the object's own thread and then on another. For page 2 the second
    // failure also shows that the first one did not leave bad bytes in the cache.
    for (int onOther = 0; onOther < 2; onOther++) {
      Pakvol_PageView view;
      Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
      int ok = 0;
      auto run = [&] { ok = Pakvol_PageAcquire(pages, c.number, &view, &failure); };
      if (onOther) {
        std::thread other(run);
        // The join comes before the results are read, since the lambda writes them through
        // references.
        other.join();
      } else {
        run();
      }
      EXPECT_EQ(ok, c.ok) << "page " << c.number << " other thread " << onOther;
      EXPECT_EQ(failure.reason, c.reason) << "page " << c.number << " other thread " << onOther;
      if (ok) EXPECT_TRUE(ViewIs(view, PageBytes(c.number)));
      if (ok && c.number == 0 && onOther) {
        // The copy takes over the hold on the page, so view is not released in this branch;
        // releasing both would give up the same hold twice.
        kept = view;
      } else {
        Pakvol_PageViewRelease(&view);
      }
      Pakvol_FailureClear(&failure);
    }
  }
  Pakvol_PagesClose(pages);
  Pakvol_PagesFini(pages);
  EXPECT_TRUE(ViewIs(kept, PageBytes(0)));
  Pakvol_PageViewRelease(&kept);
  Pakvol_PageViewRelease(&kept);  // twice is harmless
  // A release clears held, which is how the second call knows that there is nothing left to give
  // up.
  EXPECT_EQ(kept.held, nullptr);
}

// Custom decompression is a script: the object answers on its own thread
// only, and says why elsewhere.
TEST(PagesShared, ScriptedObjectsAnswerOnTheirOwnThreadOnly) {
  ScratchPath path;
  ObjRef name(path.obj());
  // One command serves both directions. It returns its argument unchanged, so the page must come
  // back exactly as it was added.
  ObjRef compress(Tcl_NewStringObj("::pakvol_shared_test_id", -1));
  ASSERT_EQ(Tcl_Eval(PakvolUnitInterp(), "proc ::pakvol_shared_test_id {data} {return $data}"),
            TCL_OK);
  Pakvol_PagesOptions options;
  Pakvol_PagesOptionsInit(&options);
  // 255 selects the caller's own commands.
  options.compression = 255;
  options.compressCommand = compress.get();
  options.decompressCommand = compress.get();
  options.cacheSize = 4;
  Pakvol_Pages* pages = Pakvol_PagesOpen(PakvolUnitInterp(), name.get(), &options);
  ASSERT_NE(pages, nullptr);
  ASSERT_EQ(Add(pages, PageBytes(5)), 0);
  Pakvol_PageView view;
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  ASSERT_EQ(Pakvol_PageAcquire(pages, 0, &view, &failure), 1);
  EXPECT_TRUE(ViewIs(view, PageBytes(5)));
  Pakvol_PageViewRelease(&view);
  // Starts at a value that the call does not return here, so the 0 expected below comes from the
  // call. The other thread is refused even though this thread has just read the same page through
  // the cache.
  int ok = -1;
  std::thread other([&] { ok = Pakvol_PageAcquire(pages, 0, &view, &failure); });
  other.join();
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(failure.reason, PAKVOL_REASON_THREAD);
  ASSERT_NE(failure.detail, nullptr);
  EXPECT_STREQ(failure.detail, "custom decompression runs on its own thread");
  Pakvol_FailureClear(&failure);
  Pakvol_PagesClose(pages);
  Pakvol_PagesFini(pages);
  // Removes the command again from the interpreter used for the unit tests.
  Tcl_Eval(PakvolUnitInterp(), "rename ::pakvol_shared_test_id {}");
}

// Another thread cannot add: the object's own thread is its only writer.
TEST(PagesShared, PagesAreAddedOnTheObjectsThreadOnly) {
  ScratchPath path;
  Pakvol_Pages* pages = OpenPages(path, 1, 0, 4);
  ASSERT_NE(pages, nullptr);
  // Starts at 0, which would be a valid page number, so the -1 below must come from the refused
  // add.
  int number = 0;
  std::thread other([&] {
    number = Add(pages, PageBytes(1));
    Tcl_FinalizeThread();  // the Tcl objects made here: Tcl's data of this thread goes
  });
  other.join();
  EXPECT_EQ(number, -1);
  EXPECT_EQ(pages->failure.reason, PAKVOL_REASON_THREAD);
  EXPECT_EQ(pages->pageCount, 0);
  // The same bytes get number 0 on the right thread, so the refused add left neither a page nor a
  // used number behind.
  EXPECT_EQ(Add(pages, PageBytes(1)), 0);
  Pakvol_PagesClose(pages);
  Pakvol_PagesFini(pages);
}

}  // namespace
