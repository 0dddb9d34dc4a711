// Units of the writer lock and the rollback journal below the pages object:
// a lock refuses a second holder and goes with its channel, a session's
// journal rolls a file back byte for byte, and one never completed is
// dropped without touching the file.

#include "journal.h"

#include <gtest/gtest.h>
#include <tcl.h>
#include <unistd.h>

#include <string>

#include "common.h"
#include "lock.h"
#include "pages.h"
#include "unit_support.h"

namespace {

// A fresh path in the temporary folder; the file and its journal are
// removed at the end.
class ScratchPath {
 public:
  ScratchPath() {
    static int seq = 0;
    path_ = "/tmp/journal_test-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
    Remove();
  }
  ~ScratchPath() { Remove(); }
  Tcl_Obj* obj() const { return Tcl_NewStringObj(path_.c_str(), -1); }
  const std::string& str() const { return path_; }

 private:
  void Remove() {
    unlink(path_.c_str());
    unlink((path_ + "-journal").c_str());
  }
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.append(buffer, n);
  fclose(f);
  return bytes;
}

Tcl_Channel OpenWriter(const ScratchPath& path, PakvolOpenStatus* status) {
  ObjRef name(path.obj());
  Tcl_Channel channel = PakvolOpenLocked(name.get(), "RDWR CREAT", 0666, status);
  if (channel != nullptr) Tcl_SetChannelOption(nullptr, channel, "-translation", "binary");
  return channel;
}

TEST(Lock, SecondHolderIsRefusedUntilTheFirstCloses) {
  ScratchPath path;
  PakvolOpenStatus first, second, third;
  Tcl_Channel a = OpenWriter(path, &first);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(OpenWriter(path, &second), nullptr);
  EXPECT_EQ(second.failure, kOpenLocked);
  Tcl_Close(nullptr, a);
  Tcl_Channel b = OpenWriter(path, &third);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(third.failure, kOpenOk);
  Tcl_Close(nullptr, b);
}

TEST(Lock, MissingFolderIsAnOpenFailureWithItsErrno) {
  ObjRef name(Tcl_NewStringObj("/nonexistent-folder-of-journal-test/a", -1));
  PakvolOpenStatus status;
  EXPECT_EQ(PakvolOpenLocked(name.get(), "RDWR CREAT", 0666, &status), nullptr);
  EXPECT_EQ(status.failure, kOpenFailed);
  EXPECT_EQ(status.posixError, ENOENT);
}

TEST(Lock, ScratchSlotsRunOutAndComeBack) {
  int slots[16];
  for (int& slot : slots) {
    slot = PakvolScratchRegister("/nonexistent-folder-of-journal-test/s");
    EXPECT_GE(slot, 0);
  }
  EXPECT_EQ(PakvolScratchRegister("/nonexistent-folder-of-journal-test/s"), -1);
  PakvolScratchForget(slots[3]);
  int again = PakvolScratchRegister("/nonexistent-folder-of-journal-test/s");
  EXPECT_EQ(again, slots[3]);
  slots[3] = again;
  for (int slot : slots) PakvolScratchForget(slot);
}

TEST(Journal, RollsBackTheBytesAfterTheOffsetAndTruncates) {
  ScratchPath path;
  const std::string before = std::string(5000, 'a') + "TABLES-INDEX-TRAILER";
  WriteFile(path.str(), before);
  PakvolOpenStatus status;
  Tcl_Channel channel = OpenWriter(path, &status);
  ASSERT_NE(channel, nullptr);
  ObjRef name(path.obj());
  // Saved from offset 5000 on, with no committed archive to check.
  std::string session(9000, 'b');
  const unsigned char* first = reinterpret_cast<const unsigned char*>(session.data());
  ASSERT_TRUE(PakvolJournalBegin(channel, name.get(), 5000, 0, first, 9000, &status));
  EXPECT_TRUE(PakvolJournalPresent(channel, name.get()));
  // The session overwrites and extends the file, then the writer dies.
  Tcl_Seek(channel, 5000, SEEK_SET);
  Tcl_Write(channel, session.data(), static_cast<Tcl_Size>(session.size()));
  Tcl_Close(nullptr, channel);
  EXPECT_NE(ReadFile(path.str()), before);

  channel = OpenWriter(path, &status);
  ASSERT_NE(channel, nullptr);
  EXPECT_TRUE(PakvolJournalRecover(channel, name.get(), PakvolDefaultSignature(), &status));
  EXPECT_FALSE(PakvolJournalPresent(channel, name.get()));
  Tcl_Close(nullptr, channel);
  EXPECT_EQ(ReadFile(path.str()), before);
  EXPECT_NE(access((path.str() + "-journal").c_str(), F_OK), 0);
}

// The session's first bytes at the offset, whole, torn or never written,
// let the journal apply; other bytes there (a file put in its place) do not,
// and the file is left as it is.
TEST(Journal, AppliesOnlyWhenTheOffsetHoldsTheSessionsFirstBytes) {
  const std::string before = std::string(100, 'a') + "OLD-TABLES";
  const std::string session(64, 'b');
  // Whole, torn past the old end, torn inside the old bytes, never written,
  // and another file's bytes.
  const std::string after[] = {session + "more", session.substr(0, 20), "bbbb", "", "OTHER BYTES"};
  const bool applies[] = {true, true, true, true, false};
  for (int i = 0; i < 5; i++) {
    ScratchPath path;
    WriteFile(path.str(), before);
    PakvolOpenStatus status;
    Tcl_Channel channel = OpenWriter(path, &status);
    ASSERT_NE(channel, nullptr);
    ObjRef name(path.obj());
    const unsigned char* first = reinterpret_cast<const unsigned char*>(session.data());
    ASSERT_TRUE(PakvolJournalBegin(channel, name.get(), 100, 0, first, 64, &status));
    Tcl_Close(nullptr, channel);
    // What the crashed session left: some of its first bytes over the old
    // ones (the rest of the old bytes after them), or another file's bytes.
    std::string left = before.substr(0, 100) + after[i];
    if (applies[i] && after[i].size() < 10) left += before.substr(100 + after[i].size());
    WriteFile(path.str(), left);
    channel = OpenWriter(path, &status);
    ASSERT_NE(channel, nullptr);
    status = PakvolOpenStatus();
    EXPECT_EQ(PakvolJournalRecover(channel, name.get(), PakvolDefaultSignature(), &status),
              applies[i])
        << "case " << i;
    Tcl_Close(nullptr, channel);
    EXPECT_EQ(ReadFile(path.str()), applies[i] ? before : left) << "case " << i;
    if (!applies[i]) EXPECT_EQ(status.failure, kOpenJournal);
  }
}

TEST(Journal, OneNeverCompletedIsDroppedAndTheFileKept) {
  ScratchPath path;
  const std::string bytes = "whatever the file holds";
  WriteFile(path.str(), bytes);
  // State byte 0: its writer died before it marked it complete.
  WriteFile(path.str() + "-journal", std::string("PKVJRNL1") + std::string(100, '\0'));
  ObjRef name(path.obj());
  PakvolOpenStatus status;
  Tcl_Channel channel = OpenWriter(path, &status);
  ASSERT_NE(channel, nullptr);
  EXPECT_FALSE(PakvolJournalPresent(channel, name.get()));
  EXPECT_TRUE(PakvolJournalRecover(channel, name.get(), PakvolDefaultSignature(), &status));
  Tcl_Close(nullptr, channel);
  EXPECT_EQ(ReadFile(path.str()), bytes);
  EXPECT_NE(access((path.str() + "-journal").c_str(), F_OK), 0);
}

TEST(Journal, OffsetsThatWouldOverflowAreRefused) {
  ScratchPath path;
  const std::string bytes = "whatever the file holds";
  WriteFile(path.str(), bytes);
  // Complete, with a session offset far below zero and an old size far
  // above it: their difference does not fit in 64 bits.
  std::string journal = std::string("PKVJRNL2") + '\1' + std::string(7, '\0');
  journal += std::string("\xa0\x33\x00\x00\x00\x12\x00\x63", 8);  // offset < 0
  journal += std::string("\x6f\x01\xee\x69\x74\x74\x65\x64", 8);  // old size
  journal += std::string(8, '\0');
  journal += std::string(4, '\0') + std::string(16, '\0') + std::string(16, '\0');
  journal += std::string("\0\0\0\1", 4) + std::string(64 + 16, 'x');
  WriteFile(path.str() + "-journal", journal);
  ObjRef name(path.obj());
  PakvolOpenStatus status;
  Tcl_Channel channel = OpenWriter(path, &status);
  ASSERT_NE(channel, nullptr);
  status = PakvolOpenStatus();
  EXPECT_FALSE(PakvolJournalRecover(channel, name.get(), PakvolDefaultSignature(), &status));
  Tcl_Close(nullptr, channel);
  EXPECT_EQ(status.failure, kOpenJournal);
  EXPECT_EQ(ReadFile(path.str()), bytes);
}

TEST(Journal, DevicesGetNone) {
  ObjRef name(Tcl_NewStringObj("/dev/null", -1));
  Tcl_Channel channel = Tcl_FSOpenFileChannel(nullptr, name.get(), "r", 0);
  ASSERT_NE(channel, nullptr);
  EXPECT_FALSE(PakvolJournalApplies(channel));
  PakvolOpenStatus status;
  const unsigned char first[1] = {0};
  EXPECT_TRUE(PakvolJournalBegin(channel, name.get(), 0, 0, first, 1, &status));
  EXPECT_NE(access("/dev/null-journal", F_OK), 0);
  Tcl_Close(nullptr, channel);
}

}  // namespace
