// Built-in codecs on plain buffers.

#include "pagesCodec.h"

#include <zlib.h>
#include <zstd.h>

#include <climits>

#include "common.h"

namespace {

// Raw deflate: no zlib header, no checksum.
const int kRawWindowBits = -15;
// zlib takes its lengths as unsigned int: longer inputs go in pieces.
const size_t kMaxStep = UINT_MAX;
// The first output buffer of an inflate of unknown size, as a multiple of
// the input (text pages of the archives measured decode to 3-5 times).
const size_t kInflateGuess = 4;
const size_t kInflateMinBuffer = 64 * 1024;

void* PakvolZAlloc(void*, unsigned items, unsigned size) {
  return PakvolAlloc(static_cast<size_t>(items) * size);
}

void PakvolZFree(void*, void* block) { PakvolFree(block); }

void PakvolBufferReserve(PakvolBuffer* buffer, size_t capacity) {
  if (capacity <= buffer->capacity) return;
  buffer->data = static_cast<unsigned char*>(PakvolRealloc(buffer->data, capacity));
  buffer->capacity = capacity;
}

void PakvolZInit(z_stream* stream) {
  *stream = z_stream();
  stream->zalloc = PakvolZAlloc;
  stream->zfree = PakvolZFree;
}

unsigned PakvolStep(size_t n) { return static_cast<unsigned>(n < kMaxStep ? n : kMaxStep); }

}  // namespace

void PakvolBufferFree(PakvolBuffer* buffer) {
  PakvolFree(buffer->data);
  *buffer = PakvolBuffer();
}

bool PakvolDeflate(const unsigned char* in, size_t n, int level, PakvolBuffer* out) {
  if (level < 1) level = kPakvolDeflateDefaultLevel;
  if (level > 9) level = 9;
  z_stream stream;
  PakvolZInit(&stream);
  if (deflateInit2(&stream, level, Z_DEFLATED, kRawWindowBits, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  // deflateBound covers the whole output of one deflate call with Z_FINISH.
  size_t bound = n <= kMaxStep ? deflateBound(&stream, static_cast<uLong>(n)) : n + n / 1000 + 64;
  PakvolBufferReserve(out, bound);
  out->length = 0;
  stream.next_in = const_cast<unsigned char*>(in);
  size_t inLeft = n;
  int status = Z_OK;
  while (status == Z_OK || status == Z_BUF_ERROR) {
    if (stream.avail_in == 0) {
      stream.avail_in = PakvolStep(inLeft);
      inLeft -= stream.avail_in;
    }
    if (out->length == out->capacity) PakvolBufferReserve(out, 2 * out->capacity);
    stream.next_out = out->data + out->length;
    stream.avail_out = PakvolStep(out->capacity - out->length);
    unsigned before = stream.avail_out;
    status = deflate(&stream, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    out->length += before - stream.avail_out;
  }
  deflateEnd(&stream);
  return status == Z_STREAM_END;
}

PakvolSink PakvolBufferSink(PakvolBuffer* buffer) {
  PakvolSink sink;
  sink.context = buffer;
  sink.reserve = [](void* context, size_t capacity) {
    PakvolBuffer* b = static_cast<PakvolBuffer*>(context);
    PakvolBufferReserve(b, capacity);
    return b->data;
  };
  return sink;
}

PakvolDecodeStatus PakvolInflate(const unsigned char* in, size_t n, size_t limit, size_t expected,
                                 PakvolSink sink, size_t* length) {
  z_stream stream;
  PakvolZInit(&stream);
  *length = 0;
  if (inflateInit2(&stream, kRawWindowBits) != Z_OK) return kDecodeDamaged;
  // One byte more than the limit tells a stream of exactly `limit` bytes
  // from a longer one.
  size_t ceiling = limit < SIZE_MAX ? limit + 1 : limit;
  // Counting only: the output goes through one small block again and again.
  bool counting = sink.reserve == nullptr;
  PakvolBuffer scratch;
  size_t capacity = expected > 0 ? expected : n * kInflateGuess;
  if (capacity < kInflateMinBuffer || counting) capacity = kInflateMinBuffer;
  if (capacity > ceiling) capacity = ceiling;
  if (counting) sink = PakvolBufferSink(&scratch);
  unsigned char* data = sink.reserve(sink.context, capacity);
  size_t used = 0;   // bytes in the sink (counting: in the block)
  size_t total = 0;  // bytes decoded
  stream.next_in = const_cast<unsigned char*>(in);
  size_t inLeft = n;
  PakvolDecodeStatus result = kDecodeDamaged;
  for (;;) {
    if (stream.avail_in == 0) {
      stream.avail_in = PakvolStep(inLeft);
      inLeft -= stream.avail_in;
    }
    if (total >= ceiling) {
      result = kDecodeTooLarge;
      break;
    }
    if (used == capacity) {
      if (counting) {
        used = 0;
      } else {
        capacity = capacity <= ceiling / 2 ? 2 * capacity : ceiling;
        data = sink.reserve(sink.context, capacity);
      }
    }
    size_t room = capacity - used;
    if (room > ceiling - total) room = ceiling - total;
    stream.next_out = data + used;
    stream.avail_out = PakvolStep(room);
    unsigned before = stream.avail_out;
    int status = inflate(&stream, Z_NO_FLUSH);
    used += before - stream.avail_out;
    total += before - stream.avail_out;
    if (status == Z_STREAM_END) {
      result = total > limit ? kDecodeTooLarge : kDecodeOk;
      break;
    }
    // No progress with room left and no input left: the stream is cut short.
    if (status == Z_BUF_ERROR && stream.avail_out > 0 && inLeft == 0) break;
    if (status != Z_OK && status != Z_BUF_ERROR) break;
  }
  inflateEnd(&stream);
  PakvolBufferFree(&scratch);
  if (result == kDecodeOk) *length = total;
  return result;
}

bool PakvolZstdCompress(const unsigned char* in, size_t n, int level, PakvolBuffer* out) {
  if (level < 1) level = kPakvolZstdDefaultLevel;
  if (level > kPakvolZstdMaxLevel) level = kPakvolZstdMaxLevel;
  PakvolBufferReserve(out, ZSTD_compressBound(n));
  size_t written = ZSTD_compress(out->data, out->capacity, in, n, level);
  out->length = 0;
  if (ZSTD_isError(written)) return false;
  out->length = written;
  return true;
}

PakvolDecodeStatus PakvolZstdDecompress(const unsigned char* in, size_t n, size_t limit,
                                        PakvolSink sink, size_t* length) {
  *length = 0;
  unsigned long long recorded = ZSTD_getFrameContentSize(in, n);
  if (recorded == ZSTD_CONTENTSIZE_ERROR) return kDecodeDamaged;
  if (recorded != ZSTD_CONTENTSIZE_UNKNOWN && recorded > limit) return kDecodeTooLarge;
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) return kDecodeDamaged;
  // One byte more than the limit tells a frame of exactly `limit` bytes from
  // a longer one; a recorded size is taken as a first guess only, since the
  // frame may not hold what its header says.
  size_t ceiling = limit < SIZE_MAX ? limit + 1 : limit;
  size_t capacity =
      recorded != ZSTD_CONTENTSIZE_UNKNOWN ? static_cast<size_t>(recorded) + 1 : n * kInflateGuess;
  if (capacity < kInflateMinBuffer) capacity = kInflateMinBuffer;
  if (capacity > ceiling) capacity = ceiling;
  unsigned char* data = sink.reserve(sink.context, capacity);
  ZSTD_inBuffer input = {in, n, 0};
  ZSTD_outBuffer output = {data, capacity, 0};
  PakvolDecodeStatus result = kDecodeDamaged;
  for (;;) {
    if (output.pos == output.size) {
      if (capacity >= ceiling) {
        result = kDecodeTooLarge;
        break;
      }
      capacity = capacity <= ceiling / 2 ? 2 * capacity : ceiling;
      output.dst = sink.reserve(sink.context, capacity);
      output.size = capacity;
    }
    size_t before = output.pos;
    size_t status = ZSTD_decompressStream(stream, &output, &input);
    if (ZSTD_isError(status)) break;
    if (status == 0) {
      result = output.pos > limit ? kDecodeTooLarge : kDecodeOk;
      break;
    }
    // The input ran out inside the frame.
    if (input.pos == input.size && output.pos == before && output.pos < output.size) break;
  }
  ZSTD_freeDStream(stream);
  if (result == kDecodeOk) *length = output.pos;
  return result;
}

bool PakvolWorthCompressing(size_t z, size_t l) {
  const size_t kMinSaving = 16;
  return z + kMinSaving < l && 100 * z <= 95 * l;
}

int32_t PakvolCrc32(const unsigned char* bytes, size_t n) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    unsigned step = PakvolStep(n);
    crc = crc32(crc, bytes, step);
    bytes += step;
    n -= step;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(crc));
}
