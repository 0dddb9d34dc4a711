// Big-endian integer codecs.

#include "common.h"

#include <cstdint>
#include <cstring>

extern "C" {

const unsigned char* Pakvol_Binary2Int(const unsigned char* bytes, int* values, int count) {
  for (int i = 0; i < count; i++, bytes += 4) {
    // Each byte is widened to uint32_t before the shift: a plain unsigned char promotes to int,
    // where 0x80 << 24 does not fit.
    uint32_t v = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                 (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
    values[i] = static_cast<int32_t>(v);  // two's complement: 0x80... is negative
  }
  return bytes;
}

unsigned char* Pakvol_Int2Binary(const int* values, unsigned char* bytes, int count) {
  for (int i = 0; i < count; i++, bytes += 4) {
    // Shifting the unsigned copy keeps negative values well defined: -2 becomes 0xFFFFFFFE and is
    // stored as FF FF FF FE.
    uint32_t v = static_cast<uint32_t>(values[i]);
    bytes[0] = static_cast<unsigned char>(v >> 24);
    bytes[1] = static_cast<unsigned char>(v >> 16);
    bytes[2] = static_cast<unsigned char>(v >> 8);
    bytes[3] = static_cast<unsigned char>(v);
  }
  return bytes;
}

const unsigned char* Pakvol_Binary2WideInt(const unsigned char* bytes, Tcl_WideInt* values,
                                           int count) {
  for (int i = 0; i < count; i++, bytes += 8) {
    uint64_t v = 0;
    // The first byte ends up highest, since each round moves the earlier ones up by 8 bits: 01
    // then 02 gives 0x0102.
    for (int k = 0; k < 8; k++) v = (v << 8) | bytes[k];
    values[i] = static_cast<Tcl_WideInt>(v);
  }
  return bytes;
}

unsigned char* Pakvol_WideInt2Binary(const Tcl_WideInt* values, unsigned char* bytes, int count) {
  for (int i = 0; i < count; i++, bytes += 8) {
    uint64_t v = static_cast<uint64_t>(values[i]);
    // Filled from the last byte back, because the low 8 bits of v are the ones at hand in each
    // round.
    for (int k = 7; k >= 0; k--, v >>= 8) bytes[k] = static_cast<unsigned char>(v);
  }
  return bytes;
}

}  // extern "C"

int PakvolGetIndexKeepingPrefixes(Tcl_Interp* interp, Tcl_Obj* word, const void* table,
                                  int entrySize, int firstAdded, const char* what, int* index) {
  // No interpreter is passed, so a failure that the prefix search below resolves leaves no error
  // message behind.
  if (Tcl_GetIndexFromObjStruct(nullptr, word, table, entrySize, what, 0, index) == TCL_OK) {
    return TCL_OK;
  }
  Tcl_Size length = 0;
  const char* key = Tcl_GetStringFromObj(word, &length);
  int found = -1;
  const char* entry = static_cast<const char*>(table);
  // An empty word is kept out of the search: comparing zero characters matches every name, so a
  // lone first entry would be picked.
  for (int i = 0; length > 0 && i < firstAdded; i++, entry += entrySize) {
    const char* name = *reinterpret_cast<const char* const*>(entry);
    if (std::strncmp(name, key, static_cast<size_t>(length)) != 0) continue;
    // With first entries "get" and "length" and an added "lock", the word "l" fails above but
    // matches only "length" here, giving index 1.
    if (found >= 0) {
      found = -1;  // ambiguous among the first entries too
      break;
    }
    found = i;
  }
  if (found >= 0) {
    *index = found;
    return TCL_OK;
  }
  // This lookup fails as the first did, now with the interpreter, to leave Tcl's message there.
  return Tcl_GetIndexFromObjStruct(interp, word, table, entrySize, what, 0, index);
}

int PakvolFixedSubcommandLookup(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
                                const PakvolFixedSubcommand* table, int* which) {
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "option ?args?");
    return TCL_ERROR;
  }
  if (Tcl_GetIndexFromObjStruct(interp, objv[1], table, sizeof(PakvolFixedSubcommand), "command", 0,
                                which) != TCL_OK) {
    return TCL_ERROR;
  }
  // The 2 stands for the handle command and the subcommand word: with args 1, objc must be 3.
  if (objc != 2 + table[*which].args) {
    Tcl_WrongNumArgs(interp, 2, objv, table[*which].usage);
    return TCL_ERROR;
  }
  return TCL_OK;
}
