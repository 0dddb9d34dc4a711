/*
 * Checks the big-endian conversions between bytes and arrays of int or Tcl_WideInt, and the view
 * of a Tcl value as bytes. The conversion tests work on plain stack buffers in both directions;
 * where they look at the returned pointer, it must be one past the last byte read or written, so
 * that calls can be chained. The last test needs an interpreter, and what it expects differs
 * between Tcl 8 and Tcl 9.
 */
#include "common.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "unit_support.h"

namespace {

struct IntCase {
  unsigned char bytes[4];
  int value;
};

// The edges of the int range show a wrong sign, and 0x01020304 has four different bytes, so that
// any swapped order shows.
static const IntCase kIntCases[] = {
    {{0xFF, 0xFF, 0xFF, 0xFF}, -1},         {{0x80, 0x00, 0x00, 0x00}, INT_MIN},
    {{0x7F, 0xFF, 0xFF, 0xFF}, INT_MAX},    {{0x00, 0x00, 0x01, 0x00}, 256},
    {{0x01, 0x02, 0x03, 0x04}, 0x01020304}, {{0x00, 0x00, 0x00, 0x00}, 0},
};

TEST(Common, IntDecodeEncodeTable) {
  for (const IntCase& c : kIntCases) {
    // No row holds 12345, so a decode that stores nothing fails the comparison.
    int v = 12345;
    EXPECT_EQ(Pakvol_Binary2Int(c.bytes, &v, 1), c.bytes + 4);
    EXPECT_EQ(v, c.value);
    unsigned char out[4] = {0};
    EXPECT_EQ(Pakvol_Int2Binary(&c.value, out, 1), out + 4);
    EXPECT_EQ(0, std::memcmp(out, c.bytes, 4)) << c.value;
  }
}

TEST(Common, IntArraysAreBigEndianAndUnaligned) {
  const int values[3] = {1, -2, 0x0A0B0C0D};
  unsigned char buf[13];
  // The fill makes a write before the given address visible in buf[0].
  std::memset(buf, 0xEE, sizeof buf);
  unsigned char* end = Pakvol_Int2Binary(values, buf + 1, 3);  // odd address on purpose
  EXPECT_EQ(end, buf + 13);
  const unsigned char expect[12] = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE, 0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(0, std::memcmp(buf + 1, expect, 12));
  EXPECT_EQ(buf[0], 0xEE);
  int back[3];
  Pakvol_Binary2Int(buf + 1, back, 3);
  EXPECT_EQ(0, std::memcmp(back, values, sizeof values));
}

TEST(Common, WideIntOneAndRoundTrip) {
  Tcl_WideInt one = 1;
  unsigned char out[8];
  Pakvol_WideInt2Binary(&one, out, 1);
  const unsigned char expect[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(0, std::memcmp(out, expect, 8));

  const unsigned char patterns[][8] = {
      {0x80, 0, 0, 0, 0, 0, 0, 0},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0},
      {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
  };
  for (const auto& p : patterns) {
    Tcl_WideInt v;
    EXPECT_EQ(Pakvol_Binary2WideInt(p, &v, 1), p + 8);
    unsigned char again[8];
    EXPECT_EQ(Pakvol_WideInt2Binary(&v, again, 1), again + 8);
    EXPECT_EQ(0, std::memcmp(again, p, 8));
  }
  // The loop would also pass if both directions were wrong in the same way, so one value is
  // compared with a number.
  Tcl_WideInt neg;
  Pakvol_Binary2WideInt(patterns[1], &neg, 1);
  EXPECT_EQ(neg, -1);
}

TEST(Common, ZeroAndNegativeCountTouchNothing) {
  unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int ints[2] = {42, 43};
  Tcl_WideInt wides[1] = {44};
  // A loop that only stopped when its count reached exactly 0 would run off the buffers from -1.
  for (int count : {0, -1}) {
    EXPECT_EQ(Pakvol_Binary2Int(buf, ints, count), buf);
    EXPECT_EQ(Pakvol_Int2Binary(ints, buf, count), buf);
    EXPECT_EQ(Pakvol_Binary2WideInt(buf, wides, count), buf);
    EXPECT_EQ(Pakvol_WideInt2Binary(wides, buf, count), buf);
  }
  const unsigned char expect[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, std::memcmp(buf, expect, 8));
  EXPECT_EQ(ints[0], 42);
  EXPECT_EQ(wides[0], 44);
}

// A value is bytes on Tcl 8 (each character's low 8 bits); on Tcl 9 a string
// with a character above U+00FF has none, and Tcl's message says why.
TEST(Common, BytesOfAStringAboveU00FF) {
  Tcl_Interp* interp = PakvolUnitInterp();
  Tcl_ResetResult(interp);
  ObjRef wide(Tcl_NewStringObj("a\xC5\x81z", -1));  // a U+0141 z
  // Starts at -1 so that the 0 stored on failure can be told from no store at all.
  Tcl_Size length = -1;
  const unsigned char* bytes = PakvolGetBytes(interp, wide.get(), &length);
#if TCL_MAJOR_VERSION > 8
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(length, 0);
  // Without an interpreter this call has nowhere to leave a message, so the text checked next is
  // that of PakvolGetBytes.
  EXPECT_EQ(PakvolCheckBytes(nullptr, wide.get()), TCL_ERROR);
  EXPECT_EQ(std::string(Tcl_GetStringResult(interp)).rfind("expected byte sequence", 0), 0u);
#else
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), "aAz");
  EXPECT_EQ(PakvolCheckBytes(nullptr, wide.get()), TCL_OK);
  EXPECT_STREQ(Tcl_GetStringResult(interp), "");
#endif
  ObjRef plain(Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>("\x00\xFF"), 2));
  bytes = PakvolGetBytes(nullptr, plain.get(), &length);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(bytes[1], 0xFF);
  Tcl_ResetResult(interp);
}

}  // namespace
