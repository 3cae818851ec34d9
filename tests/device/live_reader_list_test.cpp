// The engine's session list: order of the walk, slot indexes, refusals and
// removal, with real sessions whose destructor is counted.
#include "device/live_reader_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/live_reader.h"

namespace {

// Raised by each CountedSession destructor, whether the list deletes the object or a stack object
// goes out of scope; the tests zero it so that a count covers only the steps after that point.
int g_deleted = 0;

class CountedSession : public LiveReader {
 public:
  explicit CountedSession(DWORD index) { m_dwListIndex = index; }
  ~CountedSession() override { ++g_deleted; }
};

std::vector<DWORD> Walk(const CLiveReaderList& list) {
  std::vector<DWORD> order;
  for (LiveReader* s = list.Head(); s != nullptr; s = s->m_pNext) order.push_back(s->m_dwListIndex);
  return order;
}

// Every element's previous link mirrors the next links.
bool LinksAgree(const CLiveReaderList& list) {
  LiveReader* prev = nullptr;
  for (LiveReader* s = list.Head(); s != nullptr; s = s->m_pNext) {
    if (s->m_pPrev != prev) return false;
    prev = s;
  }
  return true;
}

TEST(SessionList, EachNewElementFollowsTheHead) {
  g_deleted = 0;
  CLiveReaderList list(0);
  // A new session goes in directly behind the head, which stays put: 5, then 5 2, then 5 9 2.
  for (DWORD i : {5u, 2u, 9u}) ASSERT_EQ(list.Add(new CountedSession(i)), 1);
  EXPECT_EQ(Walk(list), (std::vector<DWORD>{5, 9, 2}));
  EXPECT_TRUE(LinksAgree(list));
  EXPECT_EQ(list.m_dwTotal, 3u);
  EXPECT_EQ(list.GetAt(9)->m_dwListIndex, 9u);
  EXPECT_EQ(list.GetAt(3), nullptr);
  // Valid indexes run from 1 to 256, so 0 and 257 name no slot and give null, as the empty slot 3
  // does.
  EXPECT_EQ(list.GetAt(0), nullptr);
  EXPECT_EQ(list.GetAt(257), nullptr);
  EXPECT_EQ(list.RemoveAll(), 1);
  EXPECT_EQ(g_deleted, 3);
  EXPECT_EQ(list.Head(), nullptr);
  EXPECT_EQ(list.m_dwTotal, 0u);
}

TEST(SessionList, IndexesAndRefusals) {
  g_deleted = 0;
  CLiveReaderList list(0);
  ASSERT_EQ(list.Add(new CountedSession(1)), 1);
  ASSERT_EQ(list.Add(new CountedSession(3)), 1);
  auto* free0 = new CountedSession(0);
  ASSERT_EQ(list.Add(free0), 1);
  EXPECT_EQ(free0->m_dwListIndex, 2u) << "index 0 takes the lowest free slot";
  for (DWORD index : {3u, 257u}) {
    // A refused session stays the caller's: this one is on the stack, so the list must neither
    // keep nor delete it. Index 3 is taken and 257 is out of range.
    CountedSession refused(index);
    EXPECT_EQ(list.Add(&refused), 0) << index;
    EXPECT_EQ(refused.m_dwListIndex, index);
  }
  EXPECT_EQ(list.m_dwTotal, 3u) << "a refusal changes nothing";
  EXPECT_EQ(Walk(list), (std::vector<DWORD>{1, 2, 3}));

  // Zero asks for the lowest free slot, here 4 because 1 to 3 are taken. Reserving does not occupy
  // it: the 253 additions below still all fit.
  DWORD reserve = 0;
  EXPECT_EQ(list.ReserveIndex(&reserve), 1);
  EXPECT_EQ(reserve, 4u);
  reserve = 300;
  EXPECT_EQ(list.ReserveIndex(&reserve), 0);
  EXPECT_EQ(reserve, 300u);
  EXPECT_EQ(list.ReserveIndex(nullptr), 0);

  for (DWORD i = 4; i <= 256; ++i) ASSERT_EQ(list.Add(new CountedSession(0)), 1) << i;
  CountedSession extra(0);
  EXPECT_EQ(list.Add(&extra), 0) << "the 257th";
  reserve = 0;
  EXPECT_EQ(list.ReserveIndex(&reserve), 0);
  // The two refused sessions above have already raised the count and extra is still alive, so
  // after this reset the 256 can come only from the list.
  g_deleted = 0;
  list.RemoveAll();
  EXPECT_EQ(g_deleted, 256);
}

TEST(SessionList, RemoveRelinksAndDeletesOnce) {
  g_deleted = 0;
  CLiveReaderList list(0);
  std::vector<LiveReader*> s;
  // s keeps the order of adding, not of the walk: s[0] is 5, s[1] is 2, s[2] is 9 and s[3] is 7.
  for (DWORD i : {5u, 2u, 9u, 7u}) {
    s.push_back(new CountedSession(i));
    ASSERT_EQ(list.Add(s.back()), 1);
  }
  ASSERT_EQ(Walk(list), (std::vector<DWORD>{5, 7, 9, 2}));
  EXPECT_EQ(list.Remove(s[2]), 1);  // 9, in the middle
  EXPECT_EQ(Walk(list), (std::vector<DWORD>{5, 7, 2}));
  EXPECT_EQ(list.Remove(s[0]), 1);  // the head
  EXPECT_EQ(Walk(list), (std::vector<DWORD>{7, 2}));
  EXPECT_TRUE(LinksAgree(list));
  EXPECT_EQ(list.GetAt(5), nullptr);
  EXPECT_EQ(g_deleted, 2);
  // Carries the index of a listed session but is another object, so Remove must compare the
  // pointer and not just look up the slot.
  CountedSession stranger(7);
  EXPECT_EQ(list.Remove(&stranger), 0) << "not the element of slot 7";
  EXPECT_EQ(Walk(list), (std::vector<DWORD>{7, 2}));
  EXPECT_EQ(list.Remove(s[3]), 1);  // 7, the head again
  EXPECT_EQ(list.Remove(s[1]), 1);
  EXPECT_EQ(list.Head(), nullptr);
  EXPECT_EQ(list.m_dwTotal, 0u);
  EXPECT_EQ(g_deleted, 4);
}

// The record is zeroed first, so a text shorter than chText ends in a NUL; a longer one is cut to
// the array's size and gets none.
IPConflictRec Notice(const std::string& text) {
  IPConflictRec r{};
  r.dwConflict = 1;
  memcpy(r.chText, text.data(), std::min(text.size(), sizeof r.chText));
  return r;
}

std::vector<std::string> NoticeWalk(const CLiveReaderList& list) {
  std::vector<std::string> order;
  for (auto* r = static_cast<const IPConflictRec*>(list.m_pHead); r != nullptr; r = r->pNext) {
    order.emplace_back(r->chText);
  }
  return order;
}

TEST(NoticeList, RecordsFillTheSlotsInArrivalOrderAndAreFoundByText) {
  CLiveReaderList list(0);
  for (const char* text : {"192.168.1.9 conflict", "second", "third"}) {
    ASSERT_EQ(list.AddRecord(Notice(text)), 1);
  }
  EXPECT_EQ(NoticeWalk(list),
            (std::vector<std::string>{"192.168.1.9 conflict", "third", "second"}));
  // Slot positions here count from 0 in order of arrival, while the walk puts each newcomer behind
  // the head: "third" is in slot 2 but comes second in the walk.
  EXPECT_STREQ(static_cast<IPConflictRec*>(list.m_pSlot[0])->chText, "192.168.1.9 conflict");
  EXPECT_STREQ(static_cast<IPConflictRec*>(list.m_pSlot[2])->chText, "third");
  EXPECT_EQ(static_cast<IPConflictRec*>(list.m_pSlot[1])->dwConflict, 1u);
  EXPECT_EQ(list.m_dwTotal, 3u);
  EXPECT_EQ(list.FindRecord("second"), 1);
  // A match needs the whole text: a prefix, a longer text, an empty one and null all find nothing.
  EXPECT_EQ(list.FindRecord("secon"), 0);
  EXPECT_EQ(list.FindRecord("second!"), 0);
  EXPECT_EQ(list.FindRecord(""), 0);
  EXPECT_EQ(list.FindRecord(nullptr), 0);

  for (DWORD i = 4; i <= 256; ++i) ASSERT_EQ(list.AddRecord(Notice(std::to_string(i))), 1) << i;
  EXPECT_EQ(list.AddRecord(Notice("257")), 0) << "the 257th";
  EXPECT_EQ(list.m_dwTotal, 256u);
  EXPECT_EQ(list.FindRecord("256"), 1);
  EXPECT_EQ(list.FindRecord("257"), 0);
  EXPECT_EQ(list.RemoveAllRecords(), 1);
  EXPECT_EQ(list.m_pHead, nullptr);
  EXPECT_EQ(list.m_dwTotal, 0u);
  EXPECT_EQ(list.FindRecord("second"), 0);
  ASSERT_EQ(list.AddRecord(Notice("again")), 1);
  EXPECT_EQ(list.m_pSlot[0], list.m_pHead) << "the slots fill from the first again";
  list.RemoveAllRecords();
}

// A device text fills its 64 bytes without a NUL: kept whole, ended by the
// record's own NUL, found by its 64 bytes whatever follows them.
TEST(NoticeList, AnUnterminated64ByteTextIsStoredWholeAndFound) {
  const std::string text64(64, 'c');
  IPConflictRec given = Notice(text64 + "XXXX");  // the record's last 4 bytes hold no NUL either
  CLiveReaderList list(0);
  ASSERT_EQ(list.AddRecord(given), 1);
  // Building the string reads up to the first NUL, so equality proves that one sits right after
  // the 64th byte, in place of the first X.
  const auto* stored = static_cast<const IPConflictRec*>(list.m_pSlot[0]);
  EXPECT_EQ(std::string(stored->chText), text64);
  char device[64];  // as the session holds it
  memcpy(device, text64.data(), sizeof device);
  EXPECT_EQ(list.FindRecord(device), 1);
  device[63] = 'd';
  EXPECT_EQ(list.FindRecord(device), 0);
  list.RemoveAllRecords();
}

}  // namespace
