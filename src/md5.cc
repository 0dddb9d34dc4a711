// MD5 as RFC 1321 defines it, written for speed on one stream: the block's
// words are loaded as they lie on a little-endian machine, each round's
// function takes the form with the fewest operations on the latest word, and
// the message word and table constant are added before the round function is
// ready, off the chain that each step waits for. The digests are the RFC's
// (tests/md5_test.cc checks them against its suite and against a plain
// transcription of its reference code).

#include "md5.h"

#include <cstdint>
#include <cstring>

namespace {

struct Md5Context {
  uint32_t state[4];
  uint64_t length;  // message length in bytes
  unsigned char buffer[64];
  size_t buffered;  // bytes held in `buffer`, below 64
};

inline uint32_t Load32(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
#else
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
#endif
}

inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The round functions. F and I are the RFC's with one operation fewer; G's
// two halves share no bits, so they are added one by one and the half
// without b (the word computed last) is ready early; H is the RFC's.
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MD5_H(b, c, d) ((b) ^ ((c) ^ (d)))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// One step: a = b + ((a + f(b,c,d) + x + t) <<< s), with a + x + t first.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += (x) + (uint32_t)(t);            \
  (a) += f((b), (c), (d));               \
  (a) = RotateLeft((a), (s)) + (b)
#define MD5_STEP_G(a, b, c, d, x, t, s)      \
  (a) += (x) + (uint32_t)(t) + (~(d) & (c)); \
  (a) += (d) & (b);                          \
  (a) = RotateLeft((a), (s)) + (b)

// The compression function over `blocks` consecutive 64-byte blocks (the
// sine-derived constants are the RFC's table T).
void Transform(uint32_t state[4], const unsigned char* block, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; blocks--, block += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = Load32(block + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_STEP
#undef MD5_STEP_G
#undef MD5_F
#undef MD5_H
#undef MD5_I

void MD5Init(Md5Context* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->length = 0;
  ctx->buffered = 0;
}

void MD5Update(Md5Context* ctx, const unsigned char* input, size_t length) {
  ctx->length += length;
  if (ctx->buffered > 0) {
    size_t take = 64 - ctx->buffered;
    if (take > length) take = length;
    std::memcpy(ctx->buffer + ctx->buffered, input, take);
    ctx->buffered += take;
    input += take;
    length -= take;
    if (ctx->buffered < 64) return;
    Transform(ctx->state, ctx->buffer, 1);
    ctx->buffered = 0;
  }
  // Whole blocks straight from the input.
  Transform(ctx->state, input, length / 64);
  input += length & ~size_t(63);
  length &= 63;
  if (length > 0) std::memcpy(ctx->buffer, input, length);
  ctx->buffered = length;
}

void MD5Final(unsigned char digest[16], Md5Context* ctx) {
  // A one bit, zeros up to 56 bytes past a block's start, and the length in
  // bits as a little-endian 64-bit word.
  uint64_t bits = ctx->length << 3;
  unsigned char* buffer = ctx->buffer;
  size_t at = ctx->buffered;
  buffer[at++] = 0x80;
  if (at > 56) {
    std::memset(buffer + at, 0, 64 - at);
    Transform(ctx->state, buffer, 1);
    at = 0;
  }
  std::memset(buffer + at, 0, 56 - at);
  for (int i = 0; i < 8; i++) buffer[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
  Transform(ctx->state, buffer, 1);
  for (int i = 0; i < 16; i++)
    digest[i] = static_cast<unsigned char>(ctx->state[i / 4] >> (8 * (i % 4)));
}

}  // namespace

extern "C" {

void Pakvol_MD5(const unsigned char* data, Tcl_Size length, unsigned char* digest) {
  Md5Context ctx;
  MD5Init(&ctx);
  if (length > 0) MD5Update(&ctx, data, static_cast<size_t>(length));
  MD5Final(digest, &ctx);
}

Tcl_Obj* Pakvol_MD5FromObj(Tcl_Obj* obj) {
  static const char kHex[] = "0123456789ABCDEF";
  Tcl_Size length = 0;
  const unsigned char* bytes = PakvolGetBytes(nullptr, obj, &length);
  if (bytes == nullptr) return nullptr;
  unsigned char digest[16];
  Pakvol_MD5(bytes, length, digest);
  char text[32];
  for (int i = 0; i < 16; i++) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return Tcl_NewStringObj(text, 32);
}

}  // extern "C"
