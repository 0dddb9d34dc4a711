// The reader channel's instance and driver procedures, driven directly: what
// the Tcl level cannot see (the readiness timer's token, the chunk the seek
// walk selects, the type record).
#include "readerchannel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pages.h"
#include "unit_support.h"

namespace {

// A new, empty archive in a scratch file; freed with the fixture.
class ReaderchannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::snprintf(path_, sizeof path_, "/tmp/pakvol-readerchannel-unit-%d.pak",
                  static_cast<int>(getpid()));
    std::remove(path_);
    Tcl_Obj* name = Tcl_NewStringObj(path_, -1);
    Tcl_IncrRefCount(name);
    pages_ = Pakvol_PagesInit(PakvolUnitInterp(), name, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr);
    Tcl_DecrRefCount(name);
    ASSERT_NE(pages_, nullptr);
  }
  void TearDown() override {
    if (pages_ != nullptr) Pakvol_PagesFini(pages_);
    std::remove(path_);
  }

  // A channel over `chunks`, registered nowhere but held once.
  Pakvol_ReaderchannelInstData* Open(const char* chunks) {
    Tcl_Obj* list = Tcl_NewStringObj(chunks, -1);
    Tcl_IncrRefCount(list);
    Tcl_Channel chan = Pakvol_CreateReaderchannel(pages_, list, nullptr);
    Tcl_DecrRefCount(list);
    if (chan == nullptr) return nullptr;
    return static_cast<Pakvol_ReaderchannelInstData*>(Tcl_GetChannelInstanceData(chan));
  }
  static void Close(Pakvol_ReaderchannelInstData* inst) {
    Tcl_UnregisterChannel(nullptr, inst->channel);
  }

  char path_[128];
  Pakvol_Pages* pages_ = nullptr;
};

// Runs the event loop for about `ms` milliseconds.
void RunEvents(int ms) {
  Tcl_Time end;
  Tcl_GetTime(&end);
  end.usec += ms * 1000L;
  end.sec += end.usec / 1000000L;
  end.usec %= 1000000L;
  for (;;) {
    Tcl_Time now;
    Tcl_GetTime(&now);
    if (now.sec > end.sec || (now.sec == end.sec && now.usec >= end.usec)) return;
    Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
    usleep(500);
  }
}

TEST_F(ReaderchannelTest, TypeRecord) {
  EXPECT_STREQ(pakvolReaderChannel.typeName, "pakvolreader");
  EXPECT_EQ(pakvolReaderChannel.version, TCL_CHANNEL_VERSION_5);
  EXPECT_TRUE(pakvolReaderChannel.closeProc == TCL_CLOSE2PROC);
  EXPECT_EQ(pakvolReaderChannel.close2Proc, Pakvol_Readerchannel_Close2);
  EXPECT_EQ(pakvolReaderChannel.wideSeekProc, Pakvol_Readerchannel_WideSeek);
#if TCL_MAJOR_VERSION > 8
  EXPECT_EQ(pakvolReaderChannel.seekProc, nullptr);
#else
  EXPECT_EQ(pakvolReaderChannel.seekProc, Pakvol_Readerchannel_Seek);
#endif
  EXPECT_EQ(pakvolReaderChannel.setOptionProc, nullptr);
  EXPECT_EQ(pakvolReaderChannel.blockModeProc, nullptr);
  EXPECT_EQ(pakvolReaderChannel.truncateProc, nullptr);
}

TEST_F(ReaderchannelTest, AllocAttachesAndFreeDetaches) {
  Pakvol_ReaderchannelInstData* inst = Pakvol_CreateReaderchannelAlloc(pages_, 6);
  EXPECT_EQ(inst->user.pages, pages_);
  EXPECT_EQ(pages_->users, &inst->user);
  EXPECT_EQ(inst->chunkListLength, 6);
  EXPECT_EQ(reinterpret_cast<char*>(inst->chunks), reinterpret_cast<char*>(inst + 1));
  EXPECT_EQ(inst->channel, nullptr);
  EXPECT_EQ(inst->channelTimer, nullptr);
  EXPECT_EQ(inst->currentOffset + inst->fileSize + inst->currentChunk + inst->currentChunkOffset,
            0);
  Pakvol_ReaderchannelInstData* second = Pakvol_CreateReaderchannelAlloc(pages_, 0);
  EXPECT_EQ(pages_->users, &second->user);
  Pakvol_CreateReaderchannelFree(inst);
  EXPECT_EQ(pages_->users, &second->user);
  EXPECT_EQ(second->user.next, nullptr);
  Pakvol_CreateReaderchannelFree(second);
  EXPECT_EQ(pages_->users, nullptr);
}

TEST_F(ReaderchannelTest, FreeingThePagesClearsTheInstancesPointer) {
  Pakvol_ReaderchannelInstData* inst = Open("0 0 4");
  ASSERT_NE(inst, nullptr);
  Pakvol_PagesFini(pages_);
  pages_ = nullptr;
  EXPECT_EQ(inst->user.pages, nullptr);
  char buf[8];
  int err = 0;
  EXPECT_EQ(Pakvol_Readerchannel_Input(inst, buf, sizeof buf, &err), -1);
  EXPECT_EQ(err, EIO);
  Close(inst);
}

TEST_F(ReaderchannelTest, CreationWithoutInterpreter) {
  Tcl_Obj* bad = Tcl_NewStringObj("0 0 x", -1);
  Tcl_IncrRefCount(bad);
  EXPECT_EQ(Pakvol_CreateReaderchannel(pages_, bad, nullptr), nullptr);
  Tcl_DecrRefCount(bad);
  EXPECT_EQ(pages_->users, nullptr);  // the failed instance was freed
  Pakvol_ReaderchannelInstData* inst = Open("0 0 5 1 0 -2 2 0 7");
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->fileSize, 10);
  EXPECT_EQ(std::strncmp(inst->channelName, "pakvolreader", 12), 0);
  EXPECT_STREQ(Tcl_GetChannelName(inst->channel), inst->channelName);
  Close(inst);
}

// The chunk and offset within it that a seek selects.
struct SeekCase {
  Tcl_WideInt offset;
  int mode;
  Tcl_WideInt position;
  int chunk;
  int chunkOffset;
};

TEST_F(ReaderchannelTest, SeekWalkTieBreaks) {
  // Sizes 0, 5, 0, 0, 5: zero-size chunks first and between.
  Pakvol_ReaderchannelInstData* inst = Open("0 0 0 0 0 5 1 0 0 1 0 0 1 0 5");
  ASSERT_NE(inst, nullptr);
  const SeekCase cases[] = {
      {0, SEEK_SET, 0, 0, 0},   // 0 always selects the first chunk
      {1, SEEK_SET, 1, 3, 1},   // zero-size first chunk passed over
      {5, SEEK_SET, 5, 3, 5},   // a chunk's end keeps that chunk, used up
      {6, SEEK_SET, 6, 12, 1},  // zero-size chunks before the target passed over
      {10, SEEK_SET, 10, 12, 5}, {99, SEEK_SET, 10, 12, 5}, {-1, SEEK_END, 9, 12, 4},
      {-4, SEEK_CUR, 5, 3, 5},   {3, 7, 3, 3, 3},  // an unknown mode is SEEK_SET
      {-1, SEEK_SET, 0, 0, 0},
  };
  for (const SeekCase& c : cases) {
    int err = 0;
    EXPECT_EQ(Pakvol_Readerchannel_WideSeek(inst, c.offset, c.mode, &err), c.position)
        << c.offset << " " << c.mode;
    EXPECT_EQ(err, 0);
    EXPECT_EQ(inst->currentOffset, c.position);
    EXPECT_EQ(inst->currentChunk, c.chunk) << c.offset << " " << c.mode;
    EXPECT_EQ(inst->currentChunkOffset, c.chunkOffset) << c.offset << " " << c.mode;
  }
  Close(inst);
}

TEST_F(ReaderchannelTest, NarrowSeekKeepsTheLow32Bits) {
  Pakvol_ReaderchannelInstData* inst = Open("0 0 2147483647 0 0 2147483647");
  ASSERT_NE(inst, nullptr);
  int err = 0;
  EXPECT_EQ(Pakvol_Readerchannel_Seek(inst, 100L, SEEK_SET, &err), 100);
  EXPECT_EQ(Pakvol_Readerchannel_Seek(inst, 4294967290L, SEEK_SET, &err), -6);
  EXPECT_EQ(inst->currentOffset, 4294967290LL);
  EXPECT_EQ(inst->currentChunk, 3);
  EXPECT_EQ(Pakvol_Readerchannel_Output(inst, "x", 1, &err), -1);
  Close(inst);
}

int notifications = 0;

void CountOnce(ClientData instance, int mask) {
  Pakvol_ReaderchannelInstData* inst = static_cast<Pakvol_ReaderchannelInstData*>(instance);
  EXPECT_EQ(mask, TCL_READABLE);
  EXPECT_EQ(inst->channelTimer, nullptr);  // cleared before the notification
  notifications++;
  Tcl_DeleteChannelHandler(inst->channel, CountOnce, instance);
}

TEST_F(ReaderchannelTest, ReadinessTimerFiresOncePerArming) {
  Pakvol_ReaderchannelInstData* inst = Open("0 0 0");
  ASSERT_NE(inst, nullptr);
  notifications = 0;
  Tcl_CreateChannelHandler(inst->channel, TCL_READABLE, CountOnce, inst);  // arms through Watch
  Tcl_TimerToken armed = inst->channelTimer;
  ASSERT_NE(armed, nullptr);
  Pakvol_Readerchannel_Watch(inst, TCL_READABLE);
  EXPECT_EQ(inst->channelTimer, armed);  // no second timer
  RunEvents(60);
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(inst->channelTimer, nullptr);
  Close(inst);
}

TEST_F(ReaderchannelTest, ZeroMaskAndCloseCancel) {
  Pakvol_ReaderchannelInstData* inst = Open("0 0 0");
  ASSERT_NE(inst, nullptr);
  notifications = 0;
  Pakvol_Readerchannel_Watch(inst, TCL_READABLE);
  ASSERT_NE(inst->channelTimer, nullptr);
  Pakvol_Readerchannel_Watch(inst, 0);
  EXPECT_EQ(inst->channelTimer, nullptr);
  // Armed again, then closed: the timer must not fire on the freed instance
  // (the sanitizer build and valgrind see it if it does).
  Pakvol_Readerchannel_Watch(inst, TCL_READABLE);
  ASSERT_NE(inst->channelTimer, nullptr);
  Close(inst);
  RunEvents(30);
  EXPECT_EQ(notifications, 0);
}

}  // namespace
