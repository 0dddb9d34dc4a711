/*
 * Checks the deflate, zstd and CRC-32 functions against generated data and known values. Small
 * helpers run a codec call into a PakvolBuffer, copy the result into a std::string and free the
 * buffer, so the tests compare plain strings and decode statuses. Deflate and zstd go through the
 * same questions: round trips at sizes around buffer borders, the exact decoding limit, damaged or
 * cut input, and the range of levels. For zstd, frames made directly with the library add the case
 * where the content size is not recorded.
 */
#include "pagesCodec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

namespace {

std::string Bytes(const PakvolBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data), b.length);
}

// The pointer is into the string itself, so it is valid only while that string lives unchanged.
const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string Deflated(const std::string& data, int level = -1) {
  PakvolBuffer out;
  EXPECT_TRUE(PakvolDeflate(U(data), data.size(), level, &out));
  std::string s = Bytes(out);
  PakvolBufferFree(&out);
  return s;
}

// Inflates into a buffer; the status, and the bytes in *data.
PakvolDecodeStatus Inflated(const std::string& stream, size_t limit, size_t expected,
                            std::string* data) {
  PakvolBuffer out;
  // Starts at a non-zero value so that the failure cases, which expect an empty string, show that
  // the call itself sets the length to 0.
  size_t length = 99;
  PakvolDecodeStatus status =
      PakvolInflate(U(stream), stream.size(), limit, expected, PakvolBufferSink(&out), &length);
  *data = std::string(reinterpret_cast<const char*>(out.data), length);
  PakvolBufferFree(&out);
  return status;
}

// Gives the same bytes for the same n. Every third byte is pseudo-random and the others run
// through 'a' to 'g', so the data compresses, but not to almost nothing. The unsigned arithmetic
// may wrap without harm.
std::string Pattern(size_t n) {
  std::string s;
  unsigned x = 12345;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245 + 12345;
    s += (i % 3 == 0) ? static_cast<char>(x >> 24) : static_cast<char>('a' + i % 7);
  }
  return s;
}

TEST(PagesCodec, RoundTripsAtEverySize) {
  // Around the first buffer's size, its doublings and the empty page.
  const size_t sizes[] = {0, 1, 17, 65535, 65536, 65537, 262144, 1000003};
  for (size_t n : sizes) {
    std::string data = Pattern(n);
    std::string back;
    // The expected size is tried as 0, as the true size and as 1, which is too small for most
    // rows. The result must be the same each time, so a wrong value may not cut or fail the
    // decoding.
    for (size_t expected : {size_t{0}, n, size_t{1}}) {
      ASSERT_EQ(kDecodeOk, Inflated(Deflated(data), n, expected, &back)) << n;
      EXPECT_EQ(data, back) << n;
    }
  }
}

TEST(PagesCodec, LimitIsTheLargestDecodedSize) {
  std::string data = Pattern(100000);
  std::string stream = Deflated(data);
  std::string back;
  // Each row: limit, status.
  const struct {
    size_t limit;
    PakvolDecodeStatus status;
  } cases[] = {{100000, kDecodeOk},
               {100001, kDecodeOk},
               {99999, kDecodeTooLarge},
               {65536, kDecodeTooLarge},
               {0, kDecodeTooLarge}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, Inflated(stream, c.limit, 0, &back)) << c.limit;
    // A stream over the limit must yield no partial data: the reported length is 0 even if some
    // bytes reached the sink before the limit was met.
    EXPECT_EQ(c.status == kDecodeOk ? data : std::string(), back) << c.limit;
  }
}

TEST(PagesCodec, CountingKeepsNothing) {
  std::string data(5000000, '\0');
  std::string stream = Deflated(data, 1);
  size_t length = 0;
  // A sink with both members null stores nothing, yet the decoder still counts the bytes and
  // applies the limit.
  PakvolSink counter = {nullptr, nullptr};
  EXPECT_EQ(kDecodeOk, PakvolInflate(U(stream), stream.size(), 5000000, 0, counter, &length));
  EXPECT_EQ(5000000u, length);
  EXPECT_EQ(kDecodeTooLarge, PakvolInflate(U(stream), stream.size(), 4999999, 0, counter, &length));
  // The variable held 5000000 from the call before, so this 0 was written by the failing call.
  EXPECT_EQ(0u, length);
}

TEST(PagesCodec, DamagedStreamsFail) {
  std::string data = Pattern(70000);
  std::string stream = Deflated(data);
  std::string back;
  std::string flipped = stream;
  flipped[0] = static_cast<char>(flipped[0] ^ 0x06);  // an invalid block type
  // An empty stream is damaged, not an empty page, since even no data deflates to a few bytes.
  // Losing just the last byte must be noticed too. In the row of 0xff bytes the two type bits of
  // the first block are both set, which deflate reserves.
  const std::string cases[] = {"", stream.substr(0, stream.size() / 2),
                               stream.substr(0, stream.size() - 1), flipped,
                               std::string(40, '\xff')};
  for (const std::string& c : cases) {
    // The limit of 1 << 20 is far above the 70000 bytes of the page, so it does not get in the way
    // of the intact data.
    EXPECT_EQ(kDecodeDamaged, Inflated(c, 1 << 20, 0, &back)) << c.size();
    EXPECT_EQ("", back);
  }
  // Bytes after the end of the stream are ignored.
  EXPECT_EQ(kDecodeOk, Inflated(stream + "trailing", 1 << 20, 0, &back));
  EXPECT_EQ(data, back);
}

TEST(PagesCodec, LevelsChangeTheStreamNotTheData) {
  std::string data = Pattern(200000);
  std::string fast = Deflated(data, 1), best = Deflated(data, 9);
  EXPECT_EQ(Deflated(data, -1), Deflated(data, kPakvolDeflateDefaultLevel));
  EXPECT_NE(fast, best);
  std::string back;
  // Decoding takes no level: a stream of either level is read in the same way.
  for (const std::string& s : {fast, best}) {
    ASSERT_EQ(kDecodeOk, Inflated(s, data.size(), 0, &back));
    EXPECT_EQ(data, back);
  }
  // Levels outside 1..9 are the default below and the smallest above.
  EXPECT_EQ(Deflated(data, 0), Deflated(data, kPakvolDeflateDefaultLevel));
  EXPECT_EQ(Deflated(data, 12), best);
}

TEST(PagesCodec, Crc32) {
  // Check values of the CRC-32 of zlib and of the PNG and gzip formats.
  EXPECT_EQ(0, PakvolCrc32(U(""), 0));
  // This value is above the largest int32_t, so the function returns it as a negative number and
  // the expected value is cast to match. The next one fits and stays positive.
  EXPECT_EQ(static_cast<int32_t>(0xCBF43926u), PakvolCrc32(U("123456789"), 9));
  EXPECT_EQ(static_cast<int32_t>(0x414FA339u),
            PakvolCrc32(U("The quick brown fox jumps over the lazy dog"), 43));
}

}  // namespace

namespace {

std::string ZstdCompressed(const std::string& data, int level = 0) {
  PakvolBuffer out;
  EXPECT_TRUE(PakvolZstdCompress(U(data), data.size(), level, &out));
  std::string s = Bytes(out);
  PakvolBufferFree(&out);
  return s;
}

PakvolDecodeStatus ZstdDecompressed(const std::string& frame, size_t limit, std::string* data) {
  PakvolBuffer out;
  size_t length = 99;
  PakvolDecodeStatus status =
      PakvolZstdDecompress(U(frame), frame.size(), limit, PakvolBufferSink(&out), &length);
  *data = std::string(reinterpret_cast<const char*>(out.data), length);
  PakvolBufferFree(&out);
  return status;
}

// A frame that does not record its content size, as a streaming writer makes.
std::string UnsizedFrame(const std::string& data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Without this the library would write the size into the frame header, because all input is
  // given in a single call that also ends the frame.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  // The bound is room enough for the whole frame, so one call with ZSTD_e_end completes it and
  // returns 0 bytes left to flush.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  ZSTD_inBuffer in = {data.data(), data.size(), 0};
  ZSTD_outBuffer o = {&out[0], out.size(), 0};
  size_t left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
  EXPECT_EQ(0u, left);
  ZSTD_freeCCtx(cctx);
  // Cuts the unused rest of the bound. Left in place, it would follow the frame as zero bytes, and
  // the string would no longer end where the frame does.
  out.resize(o.pos);
  return out;
}

TEST(PagesCodec, ZstdRoundTripsAtEverySize) {
  const size_t sizes[] = {0, 1, 17, 65536, 65537, 262144, 1000003};
  for (size_t n : sizes) {
    std::string data = Pattern(n);
    std::string back;
    // The second frame tells the decoder nothing about the size in advance, so both ways of sizing
    // the output are exercised.
    for (const std::string& frame : {ZstdCompressed(data), UnsizedFrame(data)}) {
      ASSERT_EQ(kDecodeOk, ZstdDecompressed(frame, n, &back)) << n;
      EXPECT_EQ(data, back) << n;
    }
  }
}

TEST(PagesCodec, ZstdLimitIsTheLargestDecodedSize) {
  std::string data = Pattern(100000);
  std::string back;
  for (const std::string& frame : {ZstdCompressed(data), UnsizedFrame(data)}) {
    EXPECT_EQ(kDecodeOk, ZstdDecompressed(frame, 100000, &back));
    // One byte below the decoded size is already too large, whether or not the frame announces its
    // size.
    EXPECT_EQ(kDecodeTooLarge, ZstdDecompressed(frame, 99999, &back));
    EXPECT_EQ("", back);
    EXPECT_EQ(kDecodeTooLarge, ZstdDecompressed(frame, 0, &back));
  }
}

TEST(PagesCodec, ZstdDamagedFramesFail) {
  std::string data = Pattern(70000);
  std::string frame = ZstdCompressed(data);
  std::string badMagic = frame;
  // A zstd frame begins with a four-byte magic number, so one changed bit there means the input is
  // no zstd frame. The three-byte case below ends inside that number.
  badMagic[0] = static_cast<char>(badMagic[0] ^ 0x01);
  std::string back;
  const std::string cases[] = {"",
                               frame.substr(0, 3),
                               frame.substr(0, frame.size() / 2),
                               frame.substr(0, frame.size() - 1),
                               badMagic,
                               UnsizedFrame(data).substr(0, 100)};
  for (const std::string& c : cases) {
    EXPECT_EQ(kDecodeDamaged, ZstdDecompressed(c, 1 << 20, &back)) << c.size();
    EXPECT_EQ("", back);
  }
  // Decoding stops at the end of the first frame, so what follows does not turn a good page into a
  // damaged one.
  EXPECT_EQ(kDecodeOk, ZstdDecompressed(frame + "trailing", 1 << 20, &back));
  EXPECT_EQ(data, back);
}

TEST(PagesCodec, ZstdLevels) {
  std::string data = Pattern(300000);
  EXPECT_EQ(ZstdCompressed(data, 0), ZstdCompressed(data, kPakvolZstdDefaultLevel));
  EXPECT_EQ(ZstdCompressed(data, 40), ZstdCompressed(data, kPakvolZstdMaxLevel));
  // Only "not larger" is asked for, as a higher level does not promise a smaller frame for every
  // input.
  EXPECT_LE(ZstdCompressed(data, 19).size(), ZstdCompressed(data, 1).size());
}

}  // namespace
