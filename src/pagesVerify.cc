// Checking decoded pages against their digests.

#include "pagesVerify.h"

#include <climits>
#include <cstring>

#include "common.h"
#include "md5.h"
#include "pagesCodec.h"

namespace {

// Decides whether a page's decoded bytes match its 16-byte digest, and keeps one bit per page that
// has matched, so that later asks skip the hash. PakvolVerifyPage and PakvolVerifyBytes look at
// the bit first, hash only when it is clear, and set it on a match; a mismatch leaves it clear, so
// the next ask hashes again. The verifier's mutex covers looking up and setting bits, but not the
// hashing.
const int kDigestSize = 16;
// The bits of a verifier grow from this many pages on, doubling.
const int kFirstCapacity = 1024;

bool PakvolIsChecked(PakvolVerifier* verifier, int number) {
  Tcl_MutexLock(&verifier->mutex);
  // A page past the end of the bits counts as unchecked. Page 13 is bit 5 of byte 1.
  bool checked =
      number < verifier->capacity && (verifier->checked[number >> 3] >> (number & 7) & 1);
  Tcl_MutexUnlock(&verifier->mutex);
  return checked;
}

void PakvolMarkChecked(PakvolVerifier* verifier, int number) {
  Tcl_MutexLock(&verifier->mutex);
  if (number >= verifier->capacity) {
    // Widened so that doubling cannot overflow an int. A first mark for page 5000 goes 1024, 2048,
    // 4096, 8192 and takes 1024 bytes.
    Tcl_WideInt capacity = verifier->capacity > 0 ? verifier->capacity : kFirstCapacity;
    while (capacity <= number) capacity *= 2;
    size_t oldBytes = static_cast<size_t>(verifier->capacity) / 8;
    size_t newBytes = static_cast<size_t>(capacity) / 8;
    verifier->checked = static_cast<unsigned char*>(PakvolRealloc(verifier->checked, newBytes));
    // The grown part comes uninitialized, and a stray set bit would pass a page that was never
    // hashed.
    std::memset(verifier->checked + oldBytes, 0, newBytes - oldBytes);
    // Page numbers stay below 2^28, so the count of bits fits an int.
    verifier->capacity = static_cast<int>(capacity);
  }
  verifier->checked[number >> 3] |= static_cast<unsigned char>(1u << (number & 7));
  Tcl_MutexUnlock(&verifier->mutex);
}

bool PakvolDigestMatchesInt(const unsigned char* digest, const unsigned char* bytes,
                            Tcl_Size length) {
  // After eight zero bytes, such a digest holds the page's length and then its crc32, and a stored
  // sum of 0 leaves the length alone to decide.
  if (PakvolIsCrc32Digest(digest)) {
    int words[2] = {0, 0};
    Pakvol_Binary2Int(digest + 8, words, 2);
    if (words[0] != length) return false;
    return words[1] == 0 || PakvolCrc32(bytes, static_cast<size_t>(length)) == words[1];
  }
  unsigned char computed[kDigestSize];
  Pakvol_MD5(bytes, length, computed);
  return std::memcmp(computed, digest, kDigestSize) == 0;
}

}  // namespace

void PakvolVerifierInit(PakvolVerifier* verifier) {
  verifier->enabled = 0;
  verifier->checked = nullptr;
  verifier->capacity = 0;
  verifier->mutex = nullptr;
  PakvolMutexReady(&verifier->mutex);
}

void PakvolVerifierFree(PakvolVerifier* verifier) {
  PakvolFree(verifier->checked);
  verifier->checked = nullptr;
  verifier->capacity = 0;
  Tcl_MutexFinalize(&verifier->mutex);
}

bool PakvolVerifyPage(PakvolVerifier* verifier, int number, const unsigned char* digest,
                      Tcl_Obj* page) {
  if (!verifier->enabled || PakvolIsChecked(verifier, number)) return true;
  Tcl_Size length = 0;
  const unsigned char* bytes = PakvolGetBytes(nullptr, page, &length);
  // Passes 1 because `enabled` was tested above; a page that yields no bytes fails.
  return bytes != nullptr && PakvolVerifyBytes(verifier, 1, number, digest, bytes, length);
}

// `enabled` is a parameter so that a caller on another thread can pass the value it copied under
// the table lock.
bool PakvolVerifyBytes(PakvolVerifier* verifier, int enabled, int number,
                       const unsigned char* digest, const unsigned char* bytes, Tcl_Size length) {
  if (!enabled || PakvolIsChecked(verifier, number)) return true;
  // Two threads may check one page at once: both find the same answer.
  if (length > INT_MAX || !PakvolDigestMatchesInt(digest, bytes, length)) return false;
  PakvolMarkChecked(verifier, number);
  return true;
}

bool PakvolIsCrc32Digest(const unsigned char* digest) {
  static const unsigned char kZeros[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  return std::memcmp(digest, kZeros, sizeof(kZeros)) == 0;
}

// Neither reads nor sets the checked bits, so it hashes on every call that gets past the length
// test.
bool PakvolDigestMatches(const unsigned char* digest, const unsigned char* bytes, Tcl_Size length) {
  return length <= INT_MAX && PakvolDigestMatchesInt(digest, bytes, length);
}

bool PakvolVerifierDone(PakvolVerifier* verifier, int number) {
  return !verifier->enabled || PakvolIsChecked(verifier, number);
}

// Sets the bit without hashing, even when checking is disabled: the caller answers for the match.
void PakvolVerifierMark(PakvolVerifier* verifier, int number) {
  PakvolMarkChecked(verifier, number);
}
