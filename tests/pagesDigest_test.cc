// Units of the digest index: lists in ascending page order, appends against
// a rebuild of the same table, growth of the slots.

#include "pagesDigest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

// A digest table of `count` pages where page i carries digest key(i).
std::vector<unsigned char> Table(int count, int (*key)(int)) {
  // All bytes start at zero, so digests of equal keys are equal in full and not just where the key
  // is written.
  std::vector<unsigned char> table(kPakvolDigestSize * static_cast<size_t>(count), 0);
  for (int i = 0; i < count; i++) {
    int k = key(i);
    std::memcpy(table.data() + kPakvolDigestSize * i, &k, sizeof k);
    // Byte 15 depends on the key as well; the cast keeps the low eight bits, so key 40 gives 280 -
    // 256 = 24.
    table[kPakvolDigestSize * i + 15] = static_cast<unsigned char>(k * 7);
  }
  return table;
}

// Every list holds exactly the pages of its digest, ascending.
void ExpectLists(const PakvolDigestIndex* index, const std::vector<unsigned char>& table,
                 int count) {
  std::map<std::vector<unsigned char>, std::vector<int>> oracle;
  for (int i = 0; i < count; i++) {
    const unsigned char* d = table.data() + kPakvolDigestSize * i;
    // Pages are visited upwards, so each expected list is ascending, and the comparison below
    // checks order as well as content.
    oracle[std::vector<unsigned char>(d, d + kPakvolDigestSize)].push_back(i);
  }
  // The index counts distinct digests, not pages: 3000 pages with the keys of Few count as 3.
  EXPECT_EQ(index->count, static_cast<int>(oracle.size()));
  // At most half of the slots may be in use.
  EXPECT_GE(index->slotCount, 2 * index->count);
  for (const auto& entry : oracle) {
    std::vector<int> pages;
    for (int p = PakvolDigestFirst(index, table.data(), entry.first.data()); p >= 0;
         p = PakvolDigestNext(index, p)) {
      pages.push_back(p);
    }
    EXPECT_EQ(pages, entry.second);
  }
  unsigned char absent[kPakvolDigestSize];
  // No key below 3000 fills its bytes with 0xEE, so this digest is in no table.
  std::memset(absent, 0xEE, sizeof absent);
  EXPECT_EQ(PakvolDigestFirst(index, table.data(), absent), -1);
}

// Over 3000 pages these keys give 3000 lists of one page, 97 lists of 30 or 31, and 3 lists of
// 1000.
int Distinct(int i) { return i; }
int Repeating(int i) { return i % 97; }
int Few(int i) { return i % 3; }

TEST(PagesDigest, AppendsAndRebuildAgree) {
  const int kCount = 3000;  // grows the 512 slots more than once
  for (int (*key)(int) : {Distinct, Repeating, Few}) {
    std::vector<unsigned char> table = Table(kCount, key);
    PakvolDigestIndex appended, rebuilt;
    int dummy = 0;
    PakvolDigestInit(&appended, 16, &dummy);
    PakvolDigestInit(&rebuilt, 16, &dummy);
    // Both indexes were set up for 16 pages, so room for all of them is reserved before any page
    // goes in.
    PakvolDigestReserve(&appended, kCount);
    PakvolDigestReserve(&rebuilt, kCount);
    for (int i = 0; i < kCount; i++) PakvolDigestAppend(&appended, table.data(), i);
    PakvolDigestRebuild(&rebuilt, table.data(), kCount);
    ExpectLists(&appended, table, kCount);
    ExpectLists(&rebuilt, table, kCount);
    PakvolDigestFree(&appended);
    PakvolDigestFree(&rebuilt);
  }
}

TEST(PagesDigest, CandidatesAreReportedBeforeTheCompare) {
  std::vector<unsigned char> table = Table(10, Few);
  PakvolDigestIndex index;
  PakvolDigestInit(&index, 10, &index);
  PakvolDigestRebuild(&index, table.data(), 10);
  std::vector<int> seen;
  // Set after the rebuild, so that only the candidates of the lookup below are recorded.
  index.candidate = [](void* data, int page) {
    static_cast<std::vector<int>*>(data)->push_back(page);
  };
  index.candidateData = &seen;
  // Page 5 has key 5 % 3 = 2, and the first page with that key is page 2.
  EXPECT_EQ(PakvolDigestFirst(&index, table.data(), table.data() + kPakvolDigestSize * 5), 2);
  ASSERT_FALSE(seen.empty());
  // Other candidates may be reported before the match, so only the last one is fixed.
  EXPECT_EQ(seen.back(), 2);
  PakvolDigestFree(&index);
}

}  // namespace
