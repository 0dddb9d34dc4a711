#include "pagesWork.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "md5.h"
#include "pagesCompr.h"
#include "unit_support.h"

namespace {

// The page that job `i` carries: a few hundred bytes that differ per job.
std::string PageOf(int i) {
  std::string page;
  for (int k = 0; k < 300 + i % 7; k++) page += static_cast<char>((i * 31 + k * 7) & 0xFF);
  return page;
}

// Queues stored records for decoding and checking, every third with a wrong
// digest, and takes the results off in page order. "one by one" waits for
// each job before the next is queued, so that every job is given to a
// worker that sleeps (and the others go on sleeping); "burst" fills the
// queue before it takes anything off, so that workers find jobs queued
// behind the one they finish.
TEST(PagesWork, DecodesAndChecksEveryJobInPageOrder) {
  struct Case {
    int threads;
    int pending;
    bool oneByOne;
  };
  const Case cases[] = {{1, 1, true},   {1, 4, false},  {3, 12, true},
                        {3, 12, false}, {16, 64, true}, {16, 8, false}};
  const int kJobs = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.pending << " pending, "
                                    << (c.oneByOne ? "one by one" : "burst"));
    PakvolWork* work = PakvolWorkCreate(c.threads, c.pending);
    ASSERT_NE(work, nullptr);
    int next = 0;
    auto takeFront = [&](int wait) {
      PakvolJob* job = PakvolWorkFront(work, wait);
      if (job == nullptr) return false;
      std::string page = PageOf(next);
      EXPECT_EQ(job->page, next);
      EXPECT_EQ(job->status, kDecodeOk);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(job->output.data), job->output.length), page);
      EXPECT_EQ(job->matched, next % 3 != 0 ? 1 : 0) << "page " << next;
      PakvolWorkPop(work);
      next++;
      return true;
    };
    for (int i = 0; i < kJobs; i++) {
      while (PakvolWorkFull(work)) ASSERT_TRUE(takeFront(1));
      std::string page = PageOf(i);
      unsigned char digest[16];
      Pakvol_MD5(reinterpret_cast<const unsigned char*>(page.data()),
                 static_cast<Tcl_Size>(page.size()), digest);
      if (i % 3 == 0) digest[5] ^= 1;
      PakvolWorkSubmitDecode(work, i, reinterpret_cast<const unsigned char*>(page.data()),
                             static_cast<Tcl_Size>(page.size()), kPakvolMethodNone, 1 << 20, 1,
                             digest);
      if (c.oneByOne) ASSERT_TRUE(takeFront(1));
    }
    while (takeFront(1)) {
    }
    EXPECT_EQ(next, kJobs);
    EXPECT_EQ(PakvolWorkPending(work), 0);
    PakvolWorkFree(work);
  }
}

// Pages queued for encoding come back compressed when that pays, in order,
// with their MD5 when asked for, and a pool freed with jobs still queued
// drops them.
TEST(PagesWork, EncodesInOrderAndFreesWhatIsPending) {
  PakvolWork* work = PakvolWorkCreate(4, 8);
  ASSERT_NE(work, nullptr);
  std::vector<Tcl_Obj*> pages;
  for (int i = 0; i < 8; i++) {
    std::string text(20000, static_cast<char>('a' + i));
    Tcl_Obj* obj = Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<Tcl_Size>(text.size()));
    Tcl_IncrRefCount(obj);
    pages.push_back(obj);
    PakvolWorkSubmit(work, i, obj, reinterpret_cast<const unsigned char*>(text.data()),
                     static_cast<Tcl_Size>(text.size()), kPakvolMethodZstd, 3, i % 2);
  }
  EXPECT_TRUE(PakvolWorkFull(work));
  for (int i = 0; i < 5; i++) {
    PakvolJob* job = PakvolWorkFront(work, 1);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->page, i);
    EXPECT_EQ(job->data, pages[i]);
    EXPECT_EQ(job->recordMethod, kPakvolMethodZstd);
    unsigned char digest[16] = {0};
    if (i % 2) Pakvol_MD5(job->input.data, static_cast<Tcl_Size>(job->input.length), digest);
    EXPECT_EQ(std::memcmp(job->digest, digest, 16), 0) << "page " << i;
    PakvolBuffer decoded;
    size_t length = 0;
    EXPECT_EQ(PakvolZstdDecompress(job->output.data, job->output.length, 1 << 20,
                                   PakvolBufferSink(&decoded), &length),
              kDecodeOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded.data), length),
              std::string(20000, static_cast<char>('a' + i)));
    PakvolBufferFree(&decoded);
    PakvolWorkPop(work);
  }
  EXPECT_EQ(PakvolWorkPending(work), 3);
  PakvolWorkFree(work);
  // The queue's references are gone: ours are the last.
  for (Tcl_Obj* obj : pages) {
    EXPECT_FALSE(Tcl_IsShared(obj));
    Tcl_DecrRefCount(obj);
  }
}

}  // namespace
