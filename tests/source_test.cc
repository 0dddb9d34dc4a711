// Units of the byte sources: the same operations on the local-file kind and
// on the Tcl-channel kind give the same bytes, sizes and failures.

#include "source.h"

#include <gtest/gtest.h>
#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "unit_support.h"

namespace {

// Names a path and creates nothing there. The name is unlinked before use, so a read-only open
// fails until a writable open has created the file, and it is unlinked again when the object goes
// out of scope. The process id and the static counter keep names apart between concurrent test
// processes and between tests of one process.
class ScratchFile {
 public:
  ScratchFile() {
    static int seq = 0;
    path_ = "/tmp/pakvol-source_test-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
    unlink(path_.c_str());
  }
  ~ScratchFile() { unlink(path_.c_str()); }
  const char* c_str() const { return path_.c_str(); }

 private:
  std::string path_;
};

enum Kind { kFile, kChannel };

// The writable channel mode creates a missing file but does not truncate an existing one, while
// "r" needs the file to exist.
PakvolSource* OpenKind(Kind kind, const ScratchFile& path, bool writable, Pakvol_Failure* failure) {
  if (kind == kFile) return PakvolSourceOpenFile(path.c_str(), writable, failure);
  ObjRef name(Tcl_NewStringObj(path.c_str(), -1));
  return PakvolSourceOpenChannel(name.get(), writable ? "RDWR CREAT" : "r", 0666, failure);
}

// Returns the bytes read and puts the source's own count in *got. A failed read and a read at the
// end both return an empty string, so only *got tells them apart: negative against 0. The
// failure's details are dropped here.
std::string ReadAt(PakvolSource* source, Tcl_WideInt offset, size_t n, Tcl_WideInt* got) {
  std::string buffer(n, '\0');
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  *got = source->ops->readAt(source, offset, reinterpret_cast<unsigned char*>(&buffer[0]), n,
                             &failure);
  Pakvol_FailureClear(&failure);
  // A negative count cast to size_t would be a huge length, so it becomes 0. A short read trims
  // the zero filler: 2 bytes got out of 10 asked leaves 2.
  buffer.resize(*got < 0 ? 0 : static_cast<size_t>(*got));
  return buffer;
}

// Needs a writable source: writeAt is a null pointer in the operations of a read-only one.
bool WriteAt(PakvolSource* source, Tcl_WideInt offset, const std::string& bytes) {
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  bool ok = source->ops->writeAt(
      source, offset, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &failure);
  Pakvol_FailureClear(&failure);
  return ok;
}

class SourceKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(SourceKinds, PositionedReadsWritesAndLength) {
  ScratchFile path;
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  PakvolSource* source = OpenKind(GetParam(), path, true, &failure);
  ASSERT_NE(source, nullptr);
  EXPECT_STREQ(source->ops->kind, GetParam() == kFile ? "file" : "channel");
  EXPECT_EQ(PakvolSourceShared(source), GetParam() == kFile);
  ASSERT_TRUE(WriteAt(source, 0, "abcdefgh"));
  // The explicit length keeps the zero byte, at which a plain literal would end. This overwrites
  // "ef", so the file holds abcd, 00, ff, gh.
  ASSERT_TRUE(WriteAt(source, 4, std::string("\0\xff", 2)));
  ASSERT_TRUE(WriteAt(source, 10, "Z"));  // past the end: a hole of zeros
  EXPECT_EQ(source->ops->size(source, &failure), 11);
  struct Case {
    Tcl_WideInt offset;
    size_t n;
    Tcl_WideInt count;
    std::string bytes;
  } cases[] = {
      {0, 4, 4, "abcd"},
      {3, 4, 4, std::string("d\0\xffg", 4)},
      {8, 3, 3, std::string("\0\0Z", 3)},
      {9, 10, 2, std::string("\0Z", 2)},  // short at the end
      {11, 5, 0, ""},
      {100, 1, 0, ""},
      {-1, 1, -1, ""},
  };
  // By now the 11 bytes are abcd, 00, ff, gh, 00, 00, Z. Reading 4 at offset 3 gives d, 00, ff, g.
  // A start at or past the end counts 0, which is no error, but a negative offset gives -1.
  for (const Case& c : cases) {
    Tcl_WideInt got = 0;
    std::string bytes = ReadAt(source, c.offset, c.n, &got);
    EXPECT_EQ(got, c.count) << "offset " << c.offset;
    EXPECT_EQ(bytes, c.bytes) << "offset " << c.offset;
  }
  ASSERT_TRUE(source->ops->truncate(source, 3, &failure));
  EXPECT_EQ(source->ops->size(source, &failure), 3);
  EXPECT_TRUE(source->ops->sync(source, &failure));
  PakvolSourceIdentity identity;
  source->ops->identity(source, &identity);
  // With a start position of 0, rfind can match only at the front, so this tests the prefix.
  EXPECT_EQ(std::string(identity.text).rfind(GetParam() == kFile ? "file " : "channel ", 0), 0u);
  EXPECT_GE(source->ops->descriptor(source), 0);  // both are native files here
  PakvolSourceClose(source);
  // The helpers keep failures of their own, so the refused read at -1 does not show here. This
  // covers the open and the direct size, truncate and sync calls.
  EXPECT_EQ(failure.reason, PAKVOL_REASON_NONE);
}

TEST_P(SourceKinds, ReadOnlyHasNoWritesAndMissingFails) {
  ScratchFile path;
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  EXPECT_EQ(OpenKind(GetParam(), path, false, &failure), nullptr);
  EXPECT_EQ(failure.reason, PAKVOL_REASON_IO);
  EXPECT_EQ(failure.errnum, ENOENT);
  // Emptied so that the opens below can use the same record again.
  Pakvol_FailureClear(&failure);
  PakvolSource* writer = OpenKind(GetParam(), path, true, &failure);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(WriteAt(writer, 0, "xyz"));
  PakvolSourceClose(writer);
  PakvolSource* reader = OpenKind(GetParam(), path, false, &failure);
  ASSERT_NE(reader, nullptr);
  // Read-only shows as null entries, so a caller has to test the pointer before calling through
  // it.
  EXPECT_EQ(reader->ops->writeAt, nullptr);
  EXPECT_EQ(reader->ops->truncate, nullptr);
  EXPECT_EQ(reader->ops->sync, nullptr);
  Tcl_WideInt got = 0;
  EXPECT_EQ(ReadAt(reader, 1, 5, &got), "yz");
  PakvolSourceClose(reader);
}

// Runs each TEST_P above once per kind.
INSTANTIATE_TEST_SUITE_P(Kinds, SourceKinds, ::testing::Values(kFile, kChannel));

TEST(SourceFile, IdentityFollowsTheFileVersion) {
  ScratchFile path;
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  PakvolSource* source = PakvolSourceOpenFile(path.c_str(), true, &failure);
  ASSERT_NE(source, nullptr);
  PakvolSourceIdentity before, same, after;
  source->ops->identity(source, &before);
  source->ops->identity(source, &same);
  // Grows the file from 0 to 4 bytes, so its size changes along with its contents.
  ASSERT_TRUE(WriteAt(source, 0, "more"));
  source->ops->identity(source, &after);
  EXPECT_STREQ(before.text, same.text);
  EXPECT_STRNE(before.text, after.text);
  PakvolSourceClose(source);
}

// The last commit a writer's journal keeps: the file's bytes below the
// offset, the saved bytes from there to the size, nothing after.
TEST(SourceOverlay, ReadsTheFileBelowTheOffsetAndTheSavedBytesAbove) {
  ScratchFile path;
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  PakvolSource* file = PakvolSourceOpenFile(path.c_str(), true, &failure);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(WriteAt(file, 0, "0123456789XYZ"));
  const unsigned char saved[] = {'a', 'b', 'c', 'd'};
  // The saved bytes cover offsets 4 up to the size 8, so the view reads as "0123abcd" although the
  // file has 13 bytes. It reads through the file's descriptor, so the file is closed last.
  PakvolSource* view = PakvolSourceOverlay(file->ops->descriptor(file), 4, 8, saved);
  EXPECT_STREQ(view->ops->kind, "view");
  EXPECT_TRUE(PakvolSourceShared(view));
  EXPECT_EQ(view->ops->writeAt, nullptr);
  EXPECT_EQ(view->ops->size(view, &failure), 8);
  struct Case {
    Tcl_WideInt offset;
    size_t n;
    std::string bytes;
  } cases[] = {{0, 4, "0123"}, {2, 4, "23ab"}, {0, 20, "0123abcd"},
               {5, 2, "bc"},   {7, 5, "d"},    {8, 3, ""}};
  // The read of 4 at offset 2 crosses the seam: "23" comes from the file, "ab" from the saved
  // bytes.
  for (const Case& c : cases) {
    Tcl_WideInt got = 0;
    EXPECT_EQ(ReadAt(view, c.offset, c.n, &got), c.bytes) << "offset " << c.offset;
    EXPECT_EQ(got, static_cast<Tcl_WideInt>(c.bytes.size())) << "offset " << c.offset;
  }
  PakvolSourceClose(view);
  // The descriptor stayed open for its opener.
  Tcl_WideInt got = 0;
  EXPECT_EQ(ReadAt(file, 10, 3, &got), "XYZ");
  PakvolSourceClose(file);
  EXPECT_EQ(failure.reason, PAKVOL_REASON_NONE);
}

// Many threads read distinct ranges of one descriptor at once: no shared
// position, so each gets its own bytes.
TEST(SourceFile, ThreadsReadAtOnce) {
  ScratchFile path;
  Pakvol_Failure failure = PAKVOL_FAILURE_INIT;
  PakvolSource* source = PakvolSourceOpenFile(path.c_str(), true, &failure);
  ASSERT_NE(source, nullptr);
  std::string all;
  // i * 7 alone repeats every 256 bytes; i / 256 shifts each block by one more. Byte 0 is 0 and
  // byte 256 is 1, so a read that is off by whole blocks is noticed.
  for (int i = 0; i < 4096; i++) all.push_back(static_cast<char>(i * 7 + i / 256));
  ASSERT_TRUE(WriteAt(source, 0, all));
  // Sized before the threads start, and each thread touches only its own element, so the counts
  // need no lock.
  std::vector<int> bad(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and has to outlive the threads.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; round++) {
        // The offset is at most 3999, and 3999 + 96 = 4095 stays within the 4096 bytes, so a full
        // 96 bytes are expected every time.
        Tcl_WideInt offset = (t * 509 + round * 61) % 4000;
        Tcl_WideInt got = 0;
        std::string bytes = ReadAt(source, offset, 96, &got);
        if (bytes != all.substr(static_cast<size_t>(offset), 96)) bad[t]++;
      }
    });
  }
  // The joins come before the counts are read and before the source that the threads use is
  // closed.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(bad[t], 0) << "thread " << t;
  PakvolSourceClose(source);
}

}  // namespace
