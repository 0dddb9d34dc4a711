// Big-endian integer codecs from which every stored format is built, and the
// few helpers that every module shares: the allocator switch and a holder of
// one Tcl_Obj reference.
//
// The codecs are plain functions without state. They convert `count` values,
// do nothing when the count is 0 or negative, touch the byte buffer one byte
// at a time (no alignment is needed) and return the byte pointer just past the
// last byte read or written. REQUIRES: the byte buffer holds 4 x count (or
// 8 x count) bytes and the value array `count` entries.
#ifndef PAKVOL_COMMON_H_
#define PAKVOL_COMMON_H_

#include <tcl.h>

#include <atomic>
#include <climits>
#include <utility>

// Lengths and counts in Tcl's interface. Tcl 8.6 headers have no Tcl_Size:
// there they are int.
#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#define TCL_SIZE_MAX INT_MAX
#endif

extern "C" {

const unsigned char* Pakvol_Binary2Int(const unsigned char* bytes, int* values, int count);
unsigned char* Pakvol_Int2Binary(const int* values, unsigned char* bytes, int count);
const unsigned char* Pakvol_Binary2WideInt(const unsigned char* bytes, Tcl_WideInt* values,
                                           int count);
unsigned char* Pakvol_WideInt2Binary(const Tcl_WideInt* values, unsigned char* bytes, int count);

}  // extern "C"

// Ownership of what functions return. Every header of src/ says, for each
// function that returns a Tcl_Obj* or a record, which of these it is:
//   new          a Tcl_Obj with reference count 0 that nobody holds: set it
//                as a result, store it (taking a reference) or free it with
//                Tcl_IncrRefCount + Tcl_DecrRefCount.
//                Pakvol_PageGetHead/Tail(MD5), Pakvol_MD5FromObj,
//                Pakvol_FsindexToObject.
//   handed over  a Tcl_Obj carrying one reference that is now the caller's,
//                to be released with Tcl_DecrRefCount or taken over by an
//                ObjRef through PakvolAdopt. Pakvol_ReadPage, PakvolReadRecord,
//                PakvolEval.
//   borrowed     the object stays the callee's, which keeps its reference;
//                use it at once, or take a reference of your own before
//                anything can run that may replace or free it (a script, the
//                next call on the same object). Pakvol_PageGet,
//                Pakvol_PagesGetIndex, the page cache, the index's entries
//                and metadata values.
//   owned by the caller until F
//                a record (pages object, index, reader instance) that the
//                caller frees with F and nothing else frees.
// Arguments are borrowed for the call unless a function says it stores them;
// a function that stores a Tcl_Obj takes its own reference.

// Every block the extension keeps comes from here. Tcl's allocator is the
// default; the sanitizer build switches to malloc, since Tcl's buckets would
// hide overruns from the sanitizer.
#ifdef PAKVOL_USE_MALLOC
#include <cstdlib>
inline void* PakvolAlloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) Tcl_Panic("pakvol: out of memory");
  return p;
}
inline void* PakvolRealloc(void* p, size_t n) {
  void* q = std::realloc(p, n ? n : 1);
  if (q == nullptr) Tcl_Panic("pakvol: out of memory");
  return q;
}
inline void PakvolFree(void* p) { std::free(p); }
#else
inline void* PakvolAlloc(size_t n) { return ckalloc(static_cast<unsigned int>(n)); }
inline void* PakvolRealloc(void* p, size_t n) {
  return ckrealloc(static_cast<char*>(p), static_cast<unsigned int>(n));
}
inline void PakvolFree(void* p) { ckfree(static_cast<char*>(p)); }
#endif

// Holds one reference to a Tcl_Obj (or NULL) for its lifetime. Never throws,
// never duplicates the object.
class ObjRef {
 public:
  explicit ObjRef(Tcl_Obj* o = nullptr) : obj_(o) {
    if (obj_) Tcl_IncrRefCount(obj_);
  }
  ObjRef(const ObjRef& r) : ObjRef(r.obj_) {}
  ObjRef& operator=(ObjRef r) {
    std::swap(obj_, r.obj_);
    return *this;
  }
  ~ObjRef() {
    if (obj_) Tcl_DecrRefCount(obj_);
  }
  Tcl_Obj* get() const { return obj_; }
  // Gives up the reference without freeing the object: the caller now owns it.
  Tcl_Obj* release() {
    Tcl_Obj* o = obj_;
    obj_ = nullptr;
    return o;
  }

 private:
  Tcl_Obj* obj_;
};

// Takes over the reference of a handed-over object (see above).
inline ObjRef PakvolAdopt(Tcl_Obj* obj) {
  ObjRef held(obj);
  if (obj != nullptr) Tcl_DecrRefCount(obj);
  return held;
}

// Stores `value` into a raw Tcl_Obj* field: the new reference is taken before
// the old one is released, so storing the object already held is safe.
inline void PakvolObjAssign(Tcl_Obj** field, Tcl_Obj* value) {
  if (value) Tcl_IncrRefCount(value);
  if (*field) Tcl_DecrRefCount(*field);
  *field = value;
}

// Drops one reference to `obj` without ever freeing it: an object that only
// this reference kept alive is left with a count of zero, to be owned by
// whoever takes it next (Tcl's own objects start that way).
inline void PakvolObjDisown(Tcl_Obj* obj) {
  if (obj->refCount > 1) {
    Tcl_DecrRefCount(obj);
  } else {
    obj->refCount = 0;
  }
}

// A process-wide counter that numbers handles or channels from 1, never
// reset. Interpreters of several threads may take numbers at once: each call
// gets a number of its own. Past INT_MAX the numbers wrap as a 32-bit value
// does (defined, unlike an int's overflow).
class PakvolHandleCounter {
 public:
  int Next() { return static_cast<int>(value_.fetch_add(1u, std::memory_order_relaxed) + 1u); }

 private:
  std::atomic<unsigned int> value_{0};
};

// The bytes of a value and their count. Tcl 9 has no bytes for a string with
// a character above U+00FF: the result is then NULL, *length 0, and Tcl's own
// message is left in `interp` when one is given. Tcl 8 takes the low 8 bits
// of each character and never returns NULL.
inline const unsigned char* PakvolGetBytes(Tcl_Interp* interp, Tcl_Obj* obj, Tcl_Size* length) {
  *length = 0;
#if TCL_MAJOR_VERSION > 8
  return Tcl_GetBytesFromObj(interp, obj, length);
#else
  (void)interp;
  return Tcl_GetByteArrayFromObj(obj, length);
#endif
}

// TCL_OK when the value is a byte sequence, which on Tcl 8 every value is.
// On Tcl 9 a string with a character above U+00FF gives TCL_ERROR with Tcl's
// own message, as Tcl's commands that take bytes do.
inline int PakvolCheckBytes(Tcl_Interp* interp, Tcl_Obj* obj) {
  Tcl_Size length = 0;
  return PakvolGetBytes(interp, obj, &length) != nullptr ? TCL_OK : TCL_ERROR;
}

// Tcl_GetIndexFromObjStruct (without the exact flag) over a table whose
// entries from `firstAdded` on were added after the others were fixed: a word
// that was an unambiguous prefix among the entries before `firstAdded` still
// picks that entry, though an added entry shares the prefix. Any other word is
// looked up over the whole table, with Tcl's own message on failure (which
// names every entry). `table` is an array of records whose first member is
// the name, ended by a NULL name; `interp` may be NULL.
int PakvolGetIndexKeepingPrefixes(Tcl_Interp* interp, Tcl_Obj* word, const void* table,
                                  int entrySize, int firstAdded, const char* what, int* index);

// Sets a fixed message as the interpreter result and returns TCL_ERROR.
inline int PakvolCmdError(Tcl_Interp* interp, const char* msg) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(msg, -1));
  return TCL_ERROR;
}

// A handle subcommand that takes a fixed number of arguments, for the
// handle commands of the added facilities (locks, folders). Name first, as
// Tcl_GetIndexFromObjStruct needs; a table ends with a NULL name.
struct PakvolFixedSubcommand {
  const char* name;
  const char* usage;  // for Tcl_WrongNumArgs after the subcommand word
  int args;
};

// Looks objv[1] up in `table` under the name "command" and checks that the
// subcommand has its number of arguments: TCL_OK with *which set, or
// TCL_ERROR with Tcl's standard lookup or wrong-number-of-arguments message.
int PakvolFixedSubcommandLookup(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
                                const PakvolFixedSubcommand* table, int* which);

// Creates `mutex` now, on this thread. Tcl creates a mutex on its first
// lock, and two threads whose first locks meet race on that creation: a
// mutex that threads share is made ready when its owner is set up.
inline void PakvolMutexReady(Tcl_Mutex* mutex) {
  Tcl_MutexLock(mutex);
  Tcl_MutexUnlock(mutex);
}

#endif  // PAKVOL_COMMON_H_
