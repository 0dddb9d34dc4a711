// The stored formats, defined once: the archive's layout, the rollback
// journal's, the signature of the index export, the remote cache's block
// files and the methods of page records. Every module that reads or
// writes one of them takes its sizes, offsets and signatures from here.
//
// Archive, in file order (all integers big-endian, common.h's codecs):
//   head          bytes before the archive, anything; never written
//   pages region  page records back to back: a method byte and its payload
//   digest table  kPakvolDigestBytes per page
//   size table    kPakvolSizeBytes per page: the stored size of each record
//   index record  the index blob as one page record; absent when empty
//   trailer       kPakvolTrailerSize bytes:
//                   0  index record's stored size (32 bits)
//                   4  page count (32 bits)
//                   8  compression byte (the method of new records)
//                   9  signature, kPakvolSignatureSize bytes
// Without a given end offset, the signature is searched for in the last
// kPakvolTrailerSearch bytes of the file.
//
// Journal (journal.cc), beside the archive while a write session is open:
//   0  magic, 8 bytes (kPakvolJournalMagic, or kPakvolJournalMagicV1)
//   8  state byte (kPakvolJournalComplete once the saved bytes are whole)
//   ... header fields up to kPakvolJournalHeaderSize (V1: ...HeaderSizeV1),
//   the saved bytes, then the MD5 of everything from byte 16 on.
#ifndef PAKVOL_FORMAT_H_
#define PAKVOL_FORMAT_H_

// The record methods: the first byte of a page record, and the trailer's
// compression byte.
enum PakvolMethod : int {
  kPakvolMethodNone = 0,
  kPakvolMethodZlib = 1,     // raw deflate
  kPakvolMethodZstd = 2,     // a zstd frame (pagesCodec.h), always in C
  kPakvolMethodCustom = 255  // the pages object's own commands
};

// The archive.
constexpr unsigned char kPakvolSignature[7] = {'P', 'K', 'V', '0', '0', '0', '2'};
constexpr int kPakvolSignatureSize = 7;
constexpr int kPakvolTrailerSize = 16;
constexpr int kPakvolTrailerCountAt = 4;
constexpr int kPakvolTrailerMethodAt = 8;
constexpr int kPakvolTrailerSignatureAt = 9;
constexpr int kPakvolTrailerSearch = 4096;
constexpr int kPakvolDigestBytes = 16;
constexpr int kPakvolSizeBytes = 4;
// Table bytes of one page: its digest and its stored size.
constexpr int kPakvolTableBytesPerPage = kPakvolDigestBytes + kPakvolSizeBytes;

// The index blob's export (fsindexIO.cc) starts with this signature.
constexpr unsigned char kPakvolIndexSignature[8] = {'P', 'K', 'V', '2', '.', '2', '0', '0'};

// A block file of a remote archive's cache folder (httpDisk.cc) starts
// with this magic, then the block's length and CRC-32.
constexpr char kPakvolCacheBlockMagic[8] = {'P', 'K', 'V', 'B', 'L', 'K', '0', '1'};

// The journal.
constexpr unsigned char kPakvolJournalMagic[8] = {'P', 'K', 'V', 'J', 'R', 'N', 'L', '2'};
constexpr unsigned char kPakvolJournalMagicV1[8] = {'P', 'K', 'V', 'J', 'R', 'N', 'L', '1'};
constexpr int kPakvolJournalStateAt = 8;
constexpr unsigned char kPakvolJournalComplete = 1;
constexpr int kPakvolJournalHeaderSize = 144;
constexpr int kPakvolJournalHeaderSizeV1 = 60;
// The extended attribute that marks an archive whose session is open: its
// value is the journal's path, so that the journal is found after a rename
// or through another hard link of the file.
constexpr char kPakvolJournalMarker[] = "user.pakvol.journal";

#endif  // PAKVOL_FORMAT_H_
