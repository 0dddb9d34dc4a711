#include "md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
