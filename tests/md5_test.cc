#include "md5.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "unit_support.h"

namespace {

std::string Hex(const unsigned char* d) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; i++) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

// MD5 as the RFC's text states it, one step at a time from its tables, with
// nothing tuned: the oracle for the tuned implementation.
std::string PlainMd5(const std::vector<unsigned char>& message) {
  static const int kShift[4][4] = {
      {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  uint32_t t[64];
  for (int i = 0; i < 64; i++)
    t[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
  std::vector<unsigned char> m = message;
  uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 0; i < 8; i++) m.push_back(static_cast<unsigned char>(bits >> (8 * i)));
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (size_t at = 0; at < m.size(); at += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
      x[i] = 0;
      for (int k = 3; k >= 0; k--) x[i] = (x[i] << 8) | m[at + 4 * i + k];
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; i++) {
      int round = i / 16;
      uint32_t f = 0;
      int k = 0;
      if (round == 0) f = (b & c) | (~b & d), k = i;
      if (round == 1) f = (b & d) | (c & ~d), k = (1 + 5 * i) % 16;
      if (round == 2) f = b ^ c ^ d, k = (5 + 3 * i) % 16;
      if (round == 3) f = c ^ (b | ~d), k = (7 * i) % 16;
      uint32_t sum = a + f + x[k] + t[i];
      int s = kShift[round][i % 4];
      uint32_t next = b + ((sum << s) | (sum >> (32 - s)));
      a = d, d = c, c = b, b = next;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  }
  unsigned char digest[16];
  for (int i = 0; i < 16; i++) digest[i] = static_cast<unsigned char>(h[i / 4] >> (8 * (i % 4)));
  return Hex(digest);
}

// The test suite of RFC 1321, appendix A.5, plus lengths around the 56- and
// 64-byte padding boundaries.
struct Md5Case {
  std::string input;
  const char* digest;
};

TEST(Md5, Rfc1321Suite) {
  const Md5Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const Md5Case& c : cases) {
    unsigned char d[16];
    Pakvol_MD5(reinterpret_cast<const unsigned char*>(c.input.data()),
               static_cast<int>(c.input.size()), d);
    EXPECT_EQ(Hex(d), c.digest) << "length " << c.input.size();
  }
}

// Random messages of every length up to three blocks and around larger
// block counts, at every alignment of the start within a word: each length
// ends its last block at another place relative to the padding.
TEST(Md5, MatchesPlainTranscriptionOnRandomData) {
  std::mt19937 random(1321);
  std::vector<unsigned char> pool(70000 + 8);
  for (unsigned char& byte : pool) byte = static_cast<unsigned char>(random());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 192; n++) lengths.push_back(n);
  for (size_t n :
       {size_t(4095), size_t(4096), size_t(4097), size_t(65535), size_t(65536), size_t(70000)}) {
    lengths.push_back(n);
  }
  for (size_t n : lengths) {
    size_t offset = n % 8;
    std::vector<unsigned char> message(pool.begin() + offset, pool.begin() + offset + n);
    unsigned char d[16];
    Pakvol_MD5(pool.data() + offset, static_cast<Tcl_Size>(n), d);
    ASSERT_EQ(Hex(d), PlainMd5(message)) << "length " << n << " offset " << offset;
  }
}

TEST(Md5, FromObjIsUpperCaseHexOfBytes) {
  Tcl_Obj* empty = Tcl_NewByteArrayObj(nullptr, 0);
  Tcl_IncrRefCount(empty);
  Tcl_Obj* r = Pakvol_MD5FromObj(empty);
  Tcl_IncrRefCount(r);
  EXPECT_STREQ(Tcl_GetString(r), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(r->length, 32);
  Tcl_DecrRefCount(r);
  Tcl_DecrRefCount(empty);

  // A string value is taken in its byte-array form: one byte per character.
  Tcl_Obj* s = Tcl_NewStringObj("abc", -1);
  Tcl_IncrRefCount(s);
  r = Pakvol_MD5FromObj(s);
  Tcl_IncrRefCount(r);
  EXPECT_STREQ(Tcl_GetString(r), "900150983CD24FB0D6963F7D28E17F72");
  Tcl_DecrRefCount(r);
  Tcl_DecrRefCount(s);
}

}  // namespace
