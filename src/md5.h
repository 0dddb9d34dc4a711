// The MD5 digest (RFC 1321) of a byte buffer, and its printable form for Tcl
// objects: 32 upper-case hexadecimal characters, the form in which digests
// reach scripts.
#ifndef PAKVOL_MD5_H_
#define PAKVOL_MD5_H_

#include <tcl.h>

#include "common.h"

extern "C" {

// Writes the 16-byte MD5 digest of data[0..length) to digest, in the standard
// byte order. Allocates nothing; length 0 gives the digest of the empty message.
void Pakvol_MD5(const unsigned char* data, Tcl_Size length, unsigned char* digest);

// Returns a new string object (in common.h's words: reference count 0) holding
// the digest of the object's byte-array form as "%02X" x 16; NULL when the
// object has no byte form (Tcl 9: a character above U+00FF).
Tcl_Obj* Pakvol_MD5FromObj(Tcl_Obj* obj);

}  // extern "C"

#endif  // PAKVOL_MD5_H_
