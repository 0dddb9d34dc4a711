// Checking the pages read from an archive against the digests it records.
//
// A page's digest is what its writer made with the hash kind of the moment:
// the MD5 of the bytes, or for crc32 four big-endian words 0, 0, length, CRC.
// The archive does not record the kind, so a digest whose first eight bytes
// are zero is taken for a crc32 one (an MD5 begins so once in 2^64). A CRC
// word of 0 is what a writer records whose CRC command failed (and what
// older writers recorded without one): only the length is checked then.
//
// This module owns the record below: whether pages are checked, and one bit
// per page already checked, so that a page is checked the first time it is
// decoded in the process, not on every read. Which digest belongs to which
// page is the pages object's (pages.h). Nothing here runs scripts. The bits
// are kept under a mutex of the verifier: pages are checked from any thread
// at once (Pakvol_PageAcquire), each page still the first time only.
#ifndef PAKVOL_PAGESVERIFY_H_
#define PAKVOL_PAGESVERIFY_H_

#include <tcl.h>

#include "common.h"

struct PakvolVerifier {
  int enabled;
  unsigned char* checked;  // one bit per page; `capacity` bits, allocated on first use
  int capacity;
  Tcl_Mutex mutex;  // over `checked` and `capacity`
};

// Off, nothing checked.
void PakvolVerifierInit(PakvolVerifier* verifier);
// Frees the bits.
void PakvolVerifierFree(PakvolVerifier* verifier);

// Whether a stored digest is of the crc32 kind (its first eight bytes zero)
// rather than an MD5.
bool PakvolIsCrc32Digest(const unsigned char* digest);

// Whether `page`, just decoded as page `number` (>= 0) whose stored digest
// is the 16 bytes at `digest`, may be delivered: checking is off, the page
// was checked before, or it matches its digest now, which marks it checked.
bool PakvolVerifyPage(PakvolVerifier* verifier, int number, const unsigned char* digest,
                      Tcl_Obj* page);

// Whether a page that `number` may deliver unchecked: checking is off, or it
// was checked before.
bool PakvolVerifierDone(PakvolVerifier* verifier, int number);
// Records that page `number` matched its digest.
void PakvolVerifierMark(PakvolVerifier* verifier, int number);

// Whether page `number`, just decoded to bytes[0..length) on any thread,
// may be delivered, as PakvolVerifyPage (`enabled` as the caller read it).
bool PakvolVerifyBytes(PakvolVerifier* verifier, int enabled, int number,
                       const unsigned char* digest, const unsigned char* bytes, Tcl_Size length);

// Whether bytes[0..length) match the stored digest. Touches no Tcl value:
// the worker threads call it too.
bool PakvolDigestMatches(const unsigned char* digest, const unsigned char* bytes, Tcl_Size length);

#endif  // PAKVOL_PAGESVERIFY_H_
