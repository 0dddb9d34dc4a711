// Index metadata, export and import.

#include "fsindexIO.h"

#include <climits>
#include <cstring>

#include "format.h"
#include "md5.h"

namespace {

constexpr const auto& kSignature = kPakvolIndexSignature;

// The uncounted item that ends a checked export: its length, the key, a 0
// byte and the MD5 of the bytes before the item.
const char kDigestKey[] = "pakvol.indexdigest";
const int kDigestKeyLength = static_cast<int>(sizeof kDigestKey - 1);
const int kDigestItemLength = kDigestKeyLength + 1 + 16;  // the item's L
const int kDigestItemSize = 4 + kDigestItemLength;        // L included

// Where the digest item starts when `bytes` ends with one, else -1. Only
// the item's form is looked at here, not its digest.
Tcl_WideInt DigestItemStart(const unsigned char* bytes, Tcl_WideInt length) {
  // A tree and an item count at least lie before it.
  Tcl_WideInt start = length - kDigestItemSize;
  if (start < static_cast<Tcl_WideInt>(sizeof kSignature) + 8) return -1;
  int itemLength;
  Pakvol_Binary2Int(bytes + start, &itemLength, 1);
  const unsigned char* key = bytes + start + 4;
  if (itemLength != kDigestItemLength || std::memcmp(key, kDigestKey, kDigestKeyLength) != 0 ||
      key[kDigestKeyLength] != 0) {
    return -1;
  }
  return start;
}

// The export's capacity grows in 64 KiB steps, and before each child record
// at least 8 KiB are kept free: more than the largest fixed part of a child
// record (1 + 255 + 1 + 8 + 4 bytes) plus a nested directory's child count.
const int kGrowStep = 65536;
const int kRecordMargin = 8192;

// The smallest child record: empty name, its 0 byte, mtime, chunk count.
const int kMinChildRecord = 1 + 1 + 8 + 4;

inline bool IsDirectory(const Pakvol_FsindexEntry* e) {
  return e->chunkCount == PAKVOL_FSINDEX_DIRECTORY;
}

// The export being written: the byte-array object's length is its capacity,
// cut to `pos` when done. Positions are 64-bit so that growth past what a
// byte array can hold is seen, not wrapped.
struct ExportBuffer {
  Tcl_Obj* obj;
  unsigned char* bytes;  // taken afresh whenever the capacity changes
  Tcl_WideInt capacity;
  Tcl_WideInt pos;

  void SetCapacity(Tcl_WideInt c) {
    capacity = c;
    bytes = Tcl_SetByteArrayLength(obj, static_cast<int>(c));
  }
  // Grows in 64 KiB steps until `need` bytes fit after pos; false when they
  // cannot fit a byte array.
  bool Reserve(Tcl_WideInt need) {
    Tcl_WideInt missing = need - (capacity - pos);
    if (missing <= 0) return true;
    Tcl_WideInt c = capacity + (missing + kGrowStep - 1) / kGrowStep * kGrowStep;
    if (c > INT_MAX) c = INT_MAX;
    if (c - pos < need) return false;
    SetCapacity(c);
    return true;
  }
  // The Put helpers write at pos and advance it. REQUIRES: reserved.
  void PutByte(unsigned char b) { bytes[pos++] = b; }
  void PutBytes(const void* p, size_t n) {
    std::memcpy(bytes + pos, p, n);
    pos += static_cast<Tcl_WideInt>(n);
  }
  void PutInts(const int* v, int count) {
    Pakvol_Int2Binary(v, bytes + pos, count);
    pos += 4 * static_cast<Tcl_WideInt>(count);
  }
  void PutInt(int v) { PutInts(&v, 1); }
  void PutWide(Tcl_WideInt v) {
    Pakvol_WideInt2Binary(&v, bytes + pos, 1);
    pos += 8;
  }
};

// Writes one directory record, depth-first: a directory child's record
// follows its child record at once. The walk keeps one cursor per open
// directory on the heap instead of recursing. Returns the position after
// the record, or -1 when the export outgrows a byte array.
Tcl_WideInt PakvolFsindexExportDirectory(Pakvol_Fsindex* /*index*/, Pakvol_FsindexEntry* dir,
                                         ExportBuffer* out) {
  PakvolFsindexStack<PakvolFsindexChildCursor> open;
  if (!out->Reserve(kRecordMargin)) return -1;
  out->PutInt(dir->dir.childCount);
  open.Push()->Start(dir);
  while (!open.Empty()) {
    Pakvol_FsindexEntry* child = open.Top()->Next();
    if (child == nullptr) {
      open.Pop();
      continue;
    }
    if (!out->Reserve(kRecordMargin)) return -1;
    out->PutByte(child->nameLength);
    out->PutBytes(child->name, child->nameLength);
    out->PutByte(0);
    out->PutWide(child->mtime);
    out->PutInt(child->chunkCount);
    if (IsDirectory(child)) {
      out->PutInt(child->dir.childCount);  // within the margin
      open.Push()->Start(child);
      continue;
    }
    if (!out->Reserve(12 * static_cast<Tcl_WideInt>(child->chunkCount))) return -1;
    out->PutInts(child->file.chunks, 3 * child->chunkCount);
  }
  return out->pos;
}

// Writes the metadata section after the tree. The capacity restarts at the
// tree's end plus one step. False when an item cannot fit a byte array.
bool ExportMetadata(Pakvol_Fsindex* index, ExportBuffer* out) {
  Tcl_WideInt start = out->pos + kGrowStep;
  out->SetCapacity(start > INT_MAX ? INT_MAX : start);
  if (out->capacity - out->pos < 4) return false;
  Tcl_WideInt countPos = out->pos;
  out->PutInt(0);  // the count, written when known
  int count = 0;
  Tcl_HashSearch search;
  for (Tcl_HashEntry* h = Tcl_FirstHashEntry(&index->metadata, &search); h != nullptr;
       h = Tcl_NextHashEntry(&search)) {
    const char* key = static_cast<const char*>(Tcl_GetHashKey(&index->metadata, h));
    // The digest's key is reserved: an item of it written last would be
    // taken for the digest of the export and make it unreadable.
    if (std::strcmp(key, kDigestKey) == 0) continue;
    size_t keyLength = std::strlen(key);
    Tcl_Size valueLength;
    const unsigned char* value =
        PakvolGetBytes(nullptr, static_cast<Tcl_Obj*>(Tcl_GetHashValue(h)), &valueLength);
    if (value == nullptr) return false;
    Tcl_WideInt itemLength = static_cast<Tcl_WideInt>(keyLength) + 1 + valueLength;
    if (itemLength > INT_MAX || !out->Reserve(4 + itemLength)) return false;
    out->PutInt(static_cast<int>(itemLength));
    out->PutBytes(key, keyLength);
    out->PutByte(0);
    out->PutBytes(value, static_cast<size_t>(valueLength));
    count++;
  }
  Pakvol_Int2Binary(&count, out->bytes + countPos, 1);
  return true;
}

// Reads an export with every step checked against the bytes that remain.
struct ImportReader {
  const unsigned char* bytes;
  Tcl_WideInt length;
  Tcl_WideInt pos;
  bool wholeNames;  // a 0 byte in a name is kept (see ImportChild)

  Tcl_WideInt Remaining() const { return length - pos; }
  // The next n bytes, consumed, or NULL (nothing consumed) when fewer remain.
  const unsigned char* Take(Tcl_WideInt n) {
    if (n < 0 || n > Remaining()) return nullptr;
    const unsigned char* p = bytes + pos;
    pos += n;
    return p;
  }
};

struct ImportFrame {
  Pakvol_FsindexEntry* dir;
  int remaining;  // children still to read
};

// Starts a directory record: reads its child count into a new frame. A count
// that more children than the remaining bytes could hold is refused at once.
bool OpenDirectoryRecord(ImportReader* in, Pakvol_FsindexEntry* dir,
                         PakvolFsindexStack<ImportFrame>* open) {
  const unsigned char* p = in->Take(4);
  if (p == nullptr) return false;
  int count;
  Pakvol_Binary2Int(p, &count, 1);
  if (count < 0) count = 0;
  if (static_cast<Tcl_WideInt>(count) * kMinChildRecord > in->Remaining()) return false;
  ImportFrame* f = open->Push();
  f->dir = dir;
  f->remaining = count;
  return true;
}

// Why an export was refused, in the words the error code carries.
const char kCutShort[] = "it ends inside its directory tree";
const char kNegativeCount[] = "a negative chunk count";
const char kNotStored[] = "it holds an entry that cannot be stored";
const char kNoSignature[] = "it does not start with the index signature";
const char kBadDigest[] = "it does not match its digest";

// Reads one child record's fixed part and, for a file, its chunks, and
// stores the child in dir. NULL, with the reason in *why, when the record is
// cut short or the store refuses it.
Pakvol_FsindexEntry* ImportChild(Pakvol_Fsindex* index, Pakvol_FsindexEntry* dir, ImportReader* in,
                                 const char** why) {
  *why = kCutShort;
  const unsigned char* lengthByte = in->Take(1);
  if (lengthByte == nullptr) return nullptr;
  const unsigned char* nameBytes = in->Take(*lengthByte);
  const unsigned char* fixed = in->Take(1 + 8 + 4);  // the 0 byte, mtime, chunk count
  if (nameBytes == nullptr || fixed == nullptr) return nullptr;
  // The name ends at the first 0 byte, if one comes early: names never hold
  // one (Tcl's form of U+0000 is C0 80). With wholeNames such a byte is
  // read as that form instead, since a name cut at it is another name
  // (two names that differ after it merge into one entry), shown and
  // written under that other name; a name that outgrows 255 bytes so is
  // not stored.
  const char* name = reinterpret_cast<const char*>(nameBytes);
  int nameLength = *lengthByte;
  char widened[2 * 255];
  const void* zero = std::memchr(nameBytes, 0, *lengthByte);
  if (zero != nullptr && !in->wholeNames) {
    nameLength = static_cast<int>(static_cast<const unsigned char*>(zero) - nameBytes);
  } else if (zero != nullptr) {
    nameLength = 0;
    for (int i = 0; i < *lengthByte; i++) {
      if (nameBytes[i] == 0) {
        widened[nameLength++] = static_cast<char>(0xC0);
        widened[nameLength++] = static_cast<char>(0x80);
      } else {
        widened[nameLength++] = static_cast<char>(nameBytes[i]);
      }
    }
    name = widened;
  }
  Tcl_WideInt mtime;
  Pakvol_Binary2WideInt(fixed + 1, &mtime, 1);
  int chunkCount;
  Pakvol_Binary2Int(fixed + 9, &chunkCount, 1);
  // Checked before the allocation, so a false count costs nothing.
  if (chunkCount > 0 && 12 * static_cast<Tcl_WideInt>(chunkCount) > in->Remaining()) {
    return nullptr;
  }
  Pakvol_FsindexEntry* child =
      Pakvol_FsindexSetInDirectory(index, dir, name, nameLength, chunkCount);
  if (child == nullptr) {
    *why = chunkCount < PAKVOL_FSINDEX_DIRECTORY ? kNegativeCount : kNotStored;
    return nullptr;
  }
  child->mtime = mtime;
  if (IsDirectory(child)) return child;
  const unsigned char* chunkBytes = in->Take(12 * static_cast<Tcl_WideInt>(chunkCount));
  int* chunks = child->file.chunks;
  Pakvol_Binary2Int(chunkBytes, chunks, 3 * chunkCount);
  Tcl_WideInt size = 0;
  for (int i = 2; i < 3 * chunkCount; i += 3) size += chunks[i];
  child->file.fileSize = size;
  return child;
}

// Reads one directory record into dir, depth-first with one frame per open
// directory on the heap instead of recursing. Returns the position after the
// record, or -1 when the export is refused.
Tcl_WideInt PakvolFsindexImportDirectory(Pakvol_Fsindex* index, Pakvol_FsindexEntry* dir,
                                         const unsigned char* bytes, Tcl_WideInt length,
                                         Tcl_WideInt pos, const char** why,
                                         bool wholeNames = false) {
  ImportReader in = {bytes, length, pos, wholeNames};
  PakvolFsindexStack<ImportFrame> open;
  *why = kCutShort;
  if (!OpenDirectoryRecord(&in, dir, &open)) return -1;
  while (!open.Empty()) {
    ImportFrame* top = open.Top();
    if (top->remaining == 0) {
      open.Pop();
      continue;
    }
    top->remaining--;
    Pakvol_FsindexEntry* child = ImportChild(index, top->dir, &in, why);
    if (child == nullptr) return -1;
    *why = kCutShort;
    if (IsDirectory(child) && !OpenDirectoryRecord(&in, child, &open)) return -1;
  }
  return in.pos;
}

// Reads the metadata section from pos, keeping every item that lies wholly
// within the export, up to the first one that does not or is malformed.
// Returns where the section ends when it is whole (its count and every item
// it counts read), else -1.
Tcl_WideInt ImportMetadata(Pakvol_Fsindex* index, const unsigned char* bytes, Tcl_WideInt length,
                           Tcl_WideInt pos) {
  ImportReader in = {bytes, length, pos, false};
  int count = 0;
  if (in.Remaining() >= 4) Pakvol_Binary2Int(bytes + pos, &count, 1);
  // No count, or no room for a first item: nothing is kept.
  if (in.Remaining() < 8) return in.Remaining() == 4 && count <= 0 ? length : -1;
  in.Take(4);
  for (int i = 0; i < count; i++) {
    const unsigned char* lengthBytes = in.Take(4);
    if (lengthBytes == nullptr) return -1;
    int itemLength;
    Pakvol_Binary2Int(lengthBytes, &itemLength, 1);
    const unsigned char* item = in.Take(itemLength);  // NULL also for a negative length
    if (item == nullptr) return -1;
    const void* zero = std::memchr(item, 0, static_cast<size_t>(itemLength));
    if (zero == nullptr) return -1;
    int keyLength = static_cast<int>(static_cast<const unsigned char*>(zero) - item);
    // A counted item of the digest's reserved key is no metadata.
    if (keyLength == kDigestKeyLength && std::memcmp(item, kDigestKey, kDigestKeyLength) == 0)
      continue;
    Tcl_Obj* value = Tcl_NewByteArrayObj(item + keyLength + 1, itemLength - keyLength - 1);
    // The key's 0 byte lies within the item, so it reads as a C string in place.
    Pakvol_FsindexSetMetadata(index, reinterpret_cast<const char*>(item), value);
  }
  return in.pos;
}

// Imports the tree and the metadata section of the first `length` bytes;
// *metadataEnd is where a whole metadata section ends, else -1. NULL, with
// *why, when the tree is refused.
Pakvol_Fsindex* ImportWithin(const unsigned char* bytes, Tcl_WideInt length, const char** why,
                             bool wholeNames, Tcl_WideInt* metadataEnd) {
  Pakvol_Fsindex* index = Pakvol_FsindexInit();
  Tcl_WideInt treeEnd = PakvolFsindexImportDirectory(index, index->root, bytes, length,
                                                     sizeof kSignature, why, wholeNames);
  if (treeEnd < 0) {
    Pakvol_FsindexFini(index);  // nothing of a refused export is kept
    return nullptr;
  }
  *metadataEnd = ImportMetadata(index, bytes, length, treeEnd);
  return index;
}

}  // namespace

extern "C" {

Tcl_Obj* Pakvol_FsindexGetMetadata(Pakvol_Fsindex* index, const char* key) {
  Tcl_HashEntry* h = Tcl_FindHashEntry(&index->metadata, key);
  return h ? static_cast<Tcl_Obj*>(Tcl_GetHashValue(h)) : nullptr;
}

void Pakvol_FsindexSetMetadata(Pakvol_Fsindex* index, const char* key, Tcl_Obj* value) {
  int isNew;
  Tcl_HashEntry* h = Tcl_CreateHashEntry(&index->metadata, key, &isNew);
  Tcl_IncrRefCount(value);  // the table's reference
  Tcl_Obj* old = isNew ? nullptr : static_cast<Tcl_Obj*>(Tcl_GetHashValue(h));
  Tcl_SetHashValue(h, value);
  if (old) Tcl_DecrRefCount(old);
}

int Pakvol_FsindexUnsetMetadata(Pakvol_Fsindex* index, const char* key) {
  Tcl_HashEntry* h = Tcl_FindHashEntry(&index->metadata, key);
  if (h == nullptr) return 0;
  Tcl_DecrRefCount(static_cast<Tcl_Obj*>(Tcl_GetHashValue(h)));
  Tcl_DeleteHashEntry(h);
  return 1;
}

Tcl_Obj* Pakvol_FsindexToObject(Pakvol_Fsindex* index) {
  ExportBuffer out;
  out.obj = Tcl_NewByteArrayObj(kSignature, sizeof kSignature);
  out.pos = sizeof kSignature;
  out.SetCapacity(kGrowStep);
  if (PakvolFsindexExportDirectory(index, index->root, &out) < 0 || !ExportMetadata(index, &out)) {
    ObjRef discard(out.obj);  // frees the unreferenced object when it goes
    return nullptr;
  }
  Tcl_SetByteArrayLength(out.obj, static_cast<int>(out.pos));
  return out.obj;
}

Pakvol_Fsindex* Pakvol_FsindexFromObject(Tcl_Obj* object) {
  const char* why = nullptr;
  return PakvolFsindexImport(object, &why);
}

}  // extern "C"

Pakvol_Fsindex* PakvolFsindexImport(Tcl_Obj* object, const char** why, bool wholeNames) {
  Tcl_Size length;
  const unsigned char* bytes = PakvolGetBytes(nullptr, object, &length);
  *why = kNoSignature;
  if (bytes == nullptr || length < static_cast<Tcl_Size>(sizeof kSignature) ||
      std::memcmp(bytes, kSignature, sizeof kSignature) != 0) {
    return nullptr;
  }
  // An export ends with a digest item when its last bytes have the item's
  // form and its counted metadata section ends where the item begins. A
  // plain export may end with bytes of that form too, inside the value of
  // its last item: then its counted section ends at the export's end.
  Tcl_WideInt digestAt = DigestItemStart(bytes, length);
  bool matches = false;
  if (digestAt >= 0) {
    unsigned char digest[16];
    Pakvol_MD5(bytes, static_cast<Tcl_Size>(digestAt), digest);
    matches = std::memcmp(digest, bytes + digestAt + 4 + kDigestKeyLength + 1, 16) == 0;
  }
  Tcl_WideInt metadataEnd = -1;
  if (matches) {
    Pakvol_Fsindex* index = ImportWithin(bytes, digestAt, why, wholeNames, &metadataEnd);
    if (index != nullptr && metadataEnd == digestAt) {
      index->checked = 1;
      return index;
    }
    if (index != nullptr) Pakvol_FsindexFini(index);  // the item lies in a value: read it whole
  }
  Pakvol_Fsindex* index = ImportWithin(bytes, length, why, wholeNames, &metadataEnd);
  if (digestAt >= 0 && !matches && (index == nullptr || metadataEnd != length)) {
    // A digest item that the bytes before it do not match.
    if (index != nullptr) Pakvol_FsindexFini(index);
    *why = kBadDigest;
    return nullptr;
  }
  return index;
}

Tcl_Obj* PakvolFsindexToObjectChecked(Pakvol_Fsindex* index) {
  Tcl_Obj* blob = Pakvol_FsindexToObject(index);
  if (blob == nullptr) return nullptr;
  Tcl_Size length;
  PakvolGetBytes(nullptr, blob, &length);
  if (length > INT_MAX - kDigestItemSize) {
    ObjRef discard(blob);
    return nullptr;
  }
  unsigned char* bytes = Tcl_SetByteArrayLength(blob, static_cast<int>(length) + kDigestItemSize);
  unsigned char* item = bytes + length;
  Pakvol_Int2Binary(&kDigestItemLength, item, 1);
  std::memcpy(item + 4, kDigestKey, kDigestKeyLength);
  item[4 + kDigestKeyLength] = 0;
  Pakvol_MD5(bytes, length, item + 4 + kDigestKeyLength + 1);
  return blob;
}
