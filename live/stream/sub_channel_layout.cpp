/*
 * Translates layout codes into runs of consecutive channels and writes those runs as the option
 * texts sent to a device. One table holds the standard list of each code and a second the
 * exceptions for certain device sizes; connects read the first alone, while LayoutDeviceList tries
 * the exceptions before it. BuildConnectLayout applies the connect's rules to the requested mode,
 * device type and source count, then hands the chosen list or channel to the formatters. All texts
 * go through one bounded appender, so a text that does not fit comes out empty instead of cut
 * short.
 */
#include "live/stream/sub_channel_layout.h"

#include <cstdarg>
#include <cstdio>
#include <initializer_list>

#include "support/trace.h"

namespace {

struct LayoutRow {
  INT nCode;
  INT nSize;   // pictures shown
  INT nFirst;  // first channel; 0: no list
  // False for codes that LayoutConnectList must refuse. Layout 4 still has a list that
  // LayoutDeviceList can return; layout 31 has none at all.
  bool bConnectText;
};

// Every layout code with the list the connect sends.
constexpr LayoutRow kLayouts[] = {
    {1, 4, 1, true},    {2, 4, 5, true},    {3, 4, 9, true},    {4, 4, 6, false},
    {5, 4, 13, true},   {6, 4, 17, true},   {7, 4, 21, true},   {8, 4, 25, true},
    {9, 4, 29, true},   {10, 4, 33, true},  {11, 6, 1, true},   {12, 6, 7, true},
    {13, 6, 4, true},   {14, 6, 13, true},  {15, 6, 19, true},  {16, 6, 25, true},
    {17, 6, 31, true},  {18, 9, 1, true},   {19, 9, 10, true},  {20, 9, 8, true},
    {21, 9, 19, true},  {22, 9, 28, true},  {23, 12, 1, true},  {24, 12, 13, true},
    {25, 12, 25, true}, {26, 13, 1, true},  {27, 13, 4, true},  {28, 16, 1, true},
    {29, 16, 17, true}, {30, 16, 21, true}, {31, 24, 0, false}, {32, 25, 1, true},
    {33, 25, 12, true}, {34, 36, 1, true},  {35, 8, 1, true},   {36, 8, 9, true},
    {37, 8, 2, true},   {38, 64, 1, true},  {39, 4, 37, true},  {40, 4, 41, true},
    {41, 4, 45, true},  {42, 4, 49, true},  {43, 4, 53, true},  {44, 4, 57, true},
    {45, 4, 61, true},  {46, 8, 17, true},  {47, 8, 25, true},  {48, 8, 33, true},
    {49, 8, 29, true},  {50, 8, 41, true},  {51, 8, 49, true},  {52, 8, 57, true},
    {53, 9, 37, true},  {54, 9, 46, true},  {55, 9, 55, true},  {56, 9, 56, true},
    {57, 16, 33, true}, {58, 16, 49, true}, {59, 36, 29, true},
};
// This checks only the number of rows; their order is checked at run time by FindLayout.
static_assert(sizeof kLayouts / sizeof kLayouts[0] == kLayoutMaxCode, "one row per code");

// Lists that differ on a device of a given size.
struct LayoutVariant {
  INT nCode;
  INT nSources;  // the device size it applies to; -n: every size but n
  INT nFirst;
  INT nCount;
};

// Layout 2 normally lists channels 5 to 8, but on a six-source device 3 to 6. The -16 row gives
// layout 27 channels 14 to 26 on every device except one with 16 sources, which keeps 4 to 16 from
// the main table.
constexpr LayoutVariant kVariants[] = {
    {2, 6, 3, 4}, {12, 8, 3, 6}, {14, 16, 11, 6}, {24, 16, 5, 12}, {27, -16, 14, 13}, {18, 8, 1, 8},
};

const LayoutRow* FindLayout(INT code) {
  if (code < 1 || code > kLayoutMaxCode) return nullptr;
  const LayoutRow& row = kLayouts[code - 1];
  // The row is found by position, code - 1, so a row out of place yields no layout instead of the
  // wrong channels.
  return row.nCode == code ? &row : nullptr;
}

// The connect form uses "=" after video_ch while the request forms use ":", so the two prefixes
// are not interchangeable.
constexpr char kConnectPrefix[] = "OPTION:SET_PARAMETER&video_ch=";

// Appends to a fixed buffer; the first append that does not fit leaves the
// text empty and every later one fails.
class CBoundedText {
 public:
  CBoundedText(char* out, size_t capacity) : m_out(out), m_capacity(capacity) {
    if (m_capacity > 0) m_out[0] = '\0';
  }
  bool Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!m_ok || m_capacity == 0) return m_ok = false;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(m_out + m_length, m_capacity - m_length, format, args);
    va_end(args);
    // vsnprintf returns the length without the terminator, so a result equal to the remaining
    // space has already lost its last character and counts as not fitting.
    if (n < 0 || static_cast<size_t>(n) >= m_capacity - m_length) {
      m_out[0] = '\0';
      return m_ok = false;
    }
    m_length += static_cast<size_t>(n);
    return true;
  }
  // The caller's separator goes before the first channel only and single blanks between the rest:
  // channels 5 to 8 with " " give " 5 6 7 8".
  bool AddList(const LayoutList& list, const char* separatorBeforeFirst) {
    for (INT i = 0; i < list.nCount; ++i) {
      if (!Add("%s%d", i == 0 ? separatorBeforeFirst : " ", list.nFirst + i)) return false;
    }
    // For an empty list this still reports whether the earlier appends fitted, which is why
    // callers may ignore the result of adding the prefix.
    return m_ok;
  }
  bool Ok() const { return m_ok && m_capacity > 0; }

 private:
  char* m_out;
  size_t m_capacity;
  size_t m_length = 0;
  bool m_ok = true;
};

bool IsOneOf(WORD value, std::initializer_list<WORD> set) {
  for (WORD v : set) {
    if (v == value) return true;
  }
  return false;
}

// Device types that take the 16-, 8- and 4-channel rules whatever their size.
bool Is16Type(WORD t) { return IsOneOf(t, {39, 47, 52}); }
bool Is8Type(WORD t) { return IsOneOf(t, {40, 46, 53}); }

bool LacksMultistream(const LayoutConnectIn& in) {
  return (in.bShortNameFlags & kShortNameMultistream) == 0 && in.wDevType > 98;
}

// The device default of rule 1: the layout code and its list, or 0 for the
// run-time list 1..s.
INT DefaultLayout(const LayoutConnectIn& in, LayoutList* list) {
  const INT s = in.nSources;
  const WORD t = in.wDevType;
  INT code = 0;
  // The order of the tests decides when size and type disagree. Exact sizes 36 and 64 win over any
  // type, a type 39 device with 9 sources gets the 16-channel layout, and a quad type with 6
  // sources gets the six-picture one.
  if (s == 36) {
    code = 34;
  } else if (s == 64) {
    code = 38;
  } else if (Is16Type(t) || s == 16) {
    code = 28;
  } else if (s == 12) {
    code = 23;
  } else if (Is8Type(t) || s == 8) {
    // The eight-channel default: layout 18 with the list of layout 35.
    LayoutConnectList(35, list);
    return 18;
  } else if (s == 9) {
    code = 18;
  } else if (s == 6) {
    code = 11;
  } else if (LayoutQuadType(t) || s == 4) {
    code = 1;
  }
  // Each code chosen above has a connect text, so the list is filled whenever the code is not 0;
  // for 0 it is left as the caller passed it.
  if (code != 0) LayoutConnectList(code, list);
  return code;
}

// The highest single channel of rule 2; 0 for none.
INT SingleChannelLimit(const LayoutConnectIn& in) {
  const INT s = in.nSources;
  const WORD t = in.wDevType;
  if (s == 64) return 64;
  if (s == 36) return 36;
  if (Is16Type(t) || s == 16) return 16;
  if (Is8Type(t) || s == 8) return 8;
  if (s == 9) return 9;
  // Here the quad types come before size 6, the reverse of DefaultLayout: such a device with 6
  // sources is limited to channel 4.
  if (LayoutQuadType(t) || s == 4) return 4;
  if (s == 6) return 6;
  // With a URL from the caller, a size not covered above sets no limit, so the channel is passed
  // on as requested.
  return in.bCallerUrl ? 0 : s;
}

}  // namespace

bool LayoutQuadType(WORD t) { return IsOneOf(t, {61, 45, 70, 78, 88, 93, 96}); }

INT LayoutSize(INT code) {
  const LayoutRow* row = FindLayout(code);
  return row != nullptr ? row->nSize : 0;
}

bool LayoutConnectList(INT code, LayoutList* out) {
  const LayoutRow* row = FindLayout(code);
  if (row == nullptr || !row->bConnectText) return false;
  *out = LayoutList{row->nFirst, row->nSize};
  return true;
}

bool LayoutDeviceList(INT code, INT sources, LayoutList* out) {
  for (const LayoutVariant& v : kVariants) {
    if (v.nCode != code) continue;
    // A negative nSources excludes a size: with -16 the row applies when sources differs from 16.
    const bool applies = v.nSources > 0 ? sources == v.nSources : sources != -v.nSources;
    if (applies) {
      *out = LayoutList{v.nFirst, v.nCount};
      return true;
    }
  }
  const LayoutRow* row = FindLayout(code);
  // Unlike LayoutConnectList this tests the first channel and not bConnectText, so layout 4 yields
  // channels 6 to 9 here.
  if (row == nullptr || row->nFirst == 0) return false;
  *out = LayoutList{row->nFirst, row->nSize};
  return true;
}

bool FormatLayoutConnectText(const LayoutList& list, char* out, size_t capacity) {
  CBoundedText text(out, capacity);
  text.Add("%s", kConnectPrefix);
  return text.AddList(list, "");
}

bool FormatSingleConnectText(INT channel, char* out, size_t capacity) {
  CBoundedText text(out, capacity);
  return text.Add("%s%d", kConnectPrefix, channel);
}

bool FormatLayoutRequestText(const char* host, INT port, const LayoutList& list, bool noBlank,
                             char* out, size_t capacity) {
  CBoundedText text(out, capacity);
  text.Add("http://%s:%d/OPTION:SET_PARAMETER&video_ch:", host, port);
  return text.AddList(list, noBlank ? "" : " ");
}

bool FormatSingleRequestText(const char* host, INT port, INT channel, char* out, size_t capacity) {
  CBoundedText text(out, capacity);
  return text.Add("http://%s:%d/OPTION:SET_PARAMETER&video_ch: %d", host, port, channel);
}

bool FormatSingleAudioRequestText(const char* host, INT port, INT channel, INT audioChannel,
                                  char* out, size_t capacity) {
  CBoundedText text(out, capacity);
  return text.Add("http://%s:%d/OPTION:SET_PARAMETER&video_ch: %d\r\naudio_ch: %d", host, port,
                  channel, audioChannel);
}

bool BuildConnectLayout(const LayoutConnectIn& in, INT nSingleChannel, LayoutConnectOut* out,
                        char* text, size_t capacity) {
  // Results are collected in a local and copied to *out only at the end, which keeps *out
  // unchanged when the text does not fit.
  LayoutConnectOut r{0, nSingleChannel, in.nSubChannelMode, false};
  bool ok = true;
  const INT n = in.nSubChannelMode;
  // A device that cannot send several pictures in one stream gets channel 1.
  const bool singleOne = LacksMultistream(in) && (n == 0 || (n < 0 && !in.bCallerUrl));
  // This comes before the other rules, so it overrides the default and, unless the caller gave the
  // URL, a layout request as well. A positive channel number is not affected.
  if (singleOne) {
    r.nSubChannelMode = 1;
    r.nSingleChannel = 1;
    ok = FormatSingleConnectText(1, text, capacity);
  } else if (n == 0) {
    LayoutList list{};
    r.nDevcmdCutMode = DefaultLayout(in, &list);
    if (r.nDevcmdCutMode != 0) {
      ok = FormatLayoutConnectText(list, text, capacity);
    } else {
      // The list 1..s built here; the option text holds at most 64 channels.
      INT count = in.nSources < 1 ? 0 : in.nSources;
      // A source count below 1 gives an empty list, so the text is the bare prefix; 100 sources
      // give channels 1 to 64 and set the flag.
      if (count > kLayoutMaxChannels) {
        count = kLayoutMaxChannels;
        r.bDefaultListBounded = true;
        TracePrintf("??#%d ZUL: %d video sources, the default list stops at %d. \n", __LINE__,
                    in.nSources, kLayoutMaxChannels);
      }
      ok = FormatLayoutConnectText(LayoutList{1, count}, text, capacity);
    }
  } else if (n > 0) {
    const INT limit = SingleChannelLimit(in);
    INT channel = n;
    // A channel beyond the limit falls back to channel 1 instead of failing, and the mode is
    // changed with it so that both agree: 20 on a 16-source device becomes 1.
    if (limit > 0 && channel > limit) {
      channel = 1;
      r.nSubChannelMode = 1;
    }
    r.nSingleChannel = channel;
    ok = FormatSingleConnectText(channel, text, capacity);
  } else {
    // Checked before -n is formed: INT_MIN has no positive counterpart.
    LayoutList list{};
    // Codes without a connect text, such as -4, -31 or anything below -59, still succeed: the text
    // is empty, the cut mode stays 0 and the requested mode is passed back unchanged.
    if (n >= -kLayoutMaxCode && LayoutConnectList(-n, &list)) {
      r.nDevcmdCutMode = -n;
      ok = FormatLayoutConnectText(list, text, capacity);
    } else if (capacity > 0) {
      text[0] = '\0';
    }
  }
  if (!ok) {
    if (capacity > 0) text[0] = '\0';
    return false;
  }
  *out = r;
  return true;
}

void LayoutRotationFlags(INT code, BYTE* bSingleRotate, BYTE* bGroupRotate) {
  // The flags are only ever set here, never cleared, so the caller has to initialise both.
  if (code == 0) *bSingleRotate = 1;
  // These are the four-picture layouts of the table with the exception of layout 4.
  const bool quad =
      (code >= 1 && code <= 3) || (code >= 5 && code <= 10) || (code >= 39 && code <= 45);
  if (quad) *bGroupRotate = 1;
}

INT LayoutRequestForSize(INT m) {
  struct SizeRow {
    INT nSize;
    INT nCode;
  };
  // Where several layouts share a size, the one starting at channel 1 is listed. Size 24 has only
  // layout 31, which has no channel list, so its request produces an empty connect text.
  static constexpr SizeRow kSizes[] = {{4, 1},   {6, 11},  {8, 35},  {9, 18},  {12, 23}, {13, 26},
                                       {16, 28}, {24, 31}, {25, 32}, {36, 34}, {64, 38}};
  for (const SizeRow& row : kSizes) {
    if (row.nSize == m) return -row.nCode;
  }
  return 0;
}
