// The built-in codecs behind page records, on plain buffers: raw deflate and
// inflate through zlib itself, zstd frames through libzstd, and the CRC-32
// of crc32 digests.
//
// Nothing here touches a Tcl object or an interpreter, and every function is
// safe to call from any thread at once: the worker threads of pagesWork.h
// run them as the interpreter's thread does. Output buffers come from the
// extension's allocator (common.h) and belong to whoever holds the
// PakvolBuffer; PakvolBufferFree releases them.
//
// The deflate parameters are the ones Tcl's own `zlib deflate` uses (level 6
// unless told otherwise, raw format, the largest memory level, the default
// strategy), so that a record made here is byte for byte the record that the
// script path makes with the same zlib.
#ifndef PAKVOL_PAGESCODEC_H_
#define PAKVOL_PAGESCODEC_H_

#include <cstddef>
#include <cstdint>

struct PakvolBuffer {
  unsigned char* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;
};

void PakvolBufferFree(PakvolBuffer* buffer);

// How an inflate ended.
enum PakvolDecodeStatus {
  kDecodeOk,
  kDecodeDamaged,   // not a complete raw deflate stream
  kDecodeTooLarge,  // it would decode to more than the limit
};

// The level that Tcl's `zlib deflate` uses when it is given none.
const int kPakvolDeflateDefaultLevel = 6;

// Replaces `out`'s contents with the raw deflate stream of in[0..n) at
// `level`: 1 (fastest) to 9 (smallest); below 1 is the default, above 9 is
// 9. False when zlib fails.
bool PakvolDeflate(const unsigned char* in, size_t n, int level, PakvolBuffer* out);

// Where an inflate puts its output: `reserve` makes room for at least
// `capacity` bytes, keeping those already there, and returns the (possibly
// moved) storage. A PakvolBuffer is one; a Tcl byte array, on the
// interpreter's thread, another.
struct PakvolSink {
  void* context;
  unsigned char* (*reserve)(void* context, size_t capacity);
};

PakvolSink PakvolBufferSink(PakvolBuffer* buffer);

// Decodes the raw deflate stream in[0..n) into `sink`, at most `limit`
// bytes; *length receives the count (0 unless kDecodeOk). `expected` (0 when
// unknown) sizes the first reservation. Bytes after the end of the stream are
// ignored, as Tcl's `zlib inflate` ignores them. A sink without `reserve`
// keeps nothing: the stream is only checked and counted.
PakvolDecodeStatus PakvolInflate(const unsigned char* in, size_t n, size_t limit, size_t expected,
                                 PakvolSink sink, size_t* length);

// The level zstd uses when it is given none, and its highest.
const int kPakvolZstdDefaultLevel = 3;
const int kPakvolZstdMaxLevel = 19;

// Replaces `out`'s contents with one zstd frame of in[0..n), its content size
// in the frame header, at `level`: 1 to 19; below 1 is the default, above 19
// is 19. False when zstd fails.
bool PakvolZstdCompress(const unsigned char* in, size_t n, int level, PakvolBuffer* out);

// Decodes the zstd frame in[0..n) into `sink`, at most `limit` bytes, as
// PakvolInflate does (a frame that records its size reserves exactly that;
// bytes after the frame are ignored).
PakvolDecodeStatus PakvolZstdDecompress(const unsigned char* in, size_t n, size_t limit,
                                        PakvolSink sink, size_t* length);

// Whether a compressed form of z bytes is worth keeping for a page of l
// bytes: it must save more than 16 bytes and at least 5 % of the page, to be
// worth a decompression on every read.
bool PakvolWorthCompressing(size_t z, size_t l);

// The CRC-32 of zlib's `crc32`, as the signed 32-bit integer that crc32
// digests store.
int32_t PakvolCrc32(const unsigned char* bytes, size_t n);

#endif  // PAKVOL_PAGESCODEC_H_
