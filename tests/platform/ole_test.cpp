/*
 * Exercises the platform layer's OLE Automation and COM calls: BSTR allocation, UTF-8 and UTF-16
 * conversion, GUID text, VARIANT ownership and coercion, per-thread initialization and class
 * creation through the registry. Much of it is table-driven, and the main coercion table is run
 * three ways: into a separate target, in place, and through references. A table row can own a
 * BSTR, so the test that takes a row must also clear it, exactly once. The class-creation tests
 * share a fixture that resets the registry and initializes COM around each of them. Two of those
 * also hook a debug sink to read the loader's message, and unhook it before the string it fills
 * goes away.
 */
#include "platform/ole.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "platform/kernel.h"
#include "platform/registry.h"

namespace {

// ---- BSTR -------------------------------------------------------------------------

TEST(Bstr, LengthsTable) {
  struct Case {
    const char16_t* text;
    UINT chars;  // characters handed to SysAllocStringLen
    UINT expectLen;
  } cases[] = {
      {u"", 0, 0},
      {u"a", 1, 1},
      {u"hello", 5, 5},
      {u"a\0b", 3, 3},  // embedded NUL counts
      {u"\xD83D\xDE00", 2, 2},
  };
  for (const auto& c : cases) {
    BSTR b = SysAllocStringLen(c.text, c.chars);
    ASSERT_NE(b, nullptr);
    // The length has to come from the stored count, not from a scan for NUL, which would report 1
    // for "a\0b" instead of 3.
    EXPECT_EQ(SysStringLen(b), c.expectLen);
    EXPECT_EQ(SysStringByteLen(b), c.expectLen * 2);
    EXPECT_EQ(b[c.expectLen], u'\0') << "terminated after its length";
    // Compares raw bytes because a string comparison would stop at the embedded NUL and miss the
    // 'b'.
    EXPECT_EQ(memcmp(b, c.text, c.chars * 2), 0);
    SysFreeString(b);
  }
}

// A null BSTR counts as an empty string for the length calls and for freeing, while allocating
// from a null source gives null back.
TEST(Bstr, NullAndOddByteCounts) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);  // no effect

  BSTR b = SysAllocString(u"abc");
  EXPECT_EQ(SysStringLen(b), 3u);
  SysFreeString(b);

  // Byte-sized strings may hold an odd count: 3 bytes are kept as they are, and the character
  // length rounds down, 3 / 2 = 1.
  BSTR odd = SysAllocStringByteLen("xyz", 3);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  // Covers the three payload bytes and the two zero bytes after them, so the terminator is a full
  // 16-bit one even at an odd offset.
  EXPECT_EQ(memcmp(odd, "xyz\0\0", 5), 0);
  SysFreeString(odd);

  // Without a source the characters are zeroed, not left undefined.
  BSTR blank = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(blank, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(blank[i], 0);
  SysFreeString(blank);

  BSTR re = SysAllocString(u"one");
  // The call takes the variable's address because it replaces the string; the old pointer must not
  // be used or freed afterwards.
  EXPECT_TRUE(SysReAllocString(&re, u"three"));
  EXPECT_EQ(SysStringLen(re), 5u);
  // Only the first of the two characters is asked for, so the string shrinks from 5 characters to
  // 1.
  EXPECT_TRUE(SysReAllocStringLen(&re, u"ab", 1));
  EXPECT_EQ(SysStringLen(re), 1u);
  EXPECT_EQ(re[0], u'a');
  SysFreeString(re);
}

TEST(Utf, RoundTripsTable) {
  // Some literals are split after a hex escape because the next letter is itself a hex digit:
  // "\x9F" followed directly by "e" would be read as one longer escape.
  const char* texts[] = {"",
                         "ascii",
                         "Gr\xC3\xBC\xC3\x9F"
                         "e",
                         "\xE2\x82\xAC 5",
                         "\xF0\x9F\x98\x80 smile",
                         "mixed \xE4\xB8\xAD\xE6\x96\x87"};
  for (const char* t : texts) {
    BSTR b = PlatBstrFromUtf8(t);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(PlatBstrToUtf8(b), t);
    SysFreeString(b);
  }
  // Four UTF-8 bytes encode one code point above U+FFFF, so the length counts 16-bit units and not
  // code points.
  BSTR smile = PlatBstrFromUtf8("\xF0\x9F\x98\x80");
  EXPECT_EQ(SysStringLen(smile), 2u) << "a surrogate pair";
  SysFreeString(smile);
}

TEST(Utf, IllFormedInputTable) {
  // A broken sequence gives one U+FFFD for its longest valid beginning, and any byte that cannot
  // start or continue a sequence gives its own. E2 82 is a good start, so it yields one; in ED A0
  // 80 the A0 may not follow ED, so all three bytes are replaced singly.
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\xFF", u"\xFFFD"},
      {"a\xC3", u"a\xFFFD"},                    // truncated sequence
      {"\xC0\xAF", u"\xFFFD\xFFFD"},            // overlong
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},  // encoded surrogate
      {"\xE2\x82"
       "x",
       u"\xFFFD"
       u"x"},  // one replacement for the broken part
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlatUtf8ToUtf16(c.in.data(), c.in.size()), c.out) << c.in;
    char16_t buf[16];
    // With the strict flag the same input is refused outright instead of being repaired. Sixteen
    // units are more than any row needs, so a failure here cannot come from the buffer size.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.in.data(),
                                  static_cast<INT>(c.in.size()), buf, 16),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }
  // The array has no terminator, so the length 3 must be passed. The unpaired surrogate in the
  // middle comes out as EF BF BD, the UTF-8 form of U+FFFD.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(PlatUtf16ToUtf8(lone, 3),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf, WindowsCallsSizeAndBufferRules) {
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4) << "-1 counts the NUL";
  char16_t small[2];
  // Three units do not fit in two: the call reports 0 and an error, not the number of units that
  // would have fitted.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  char16_t wide[8];
  // Two-byte character, one-byte 't', two-byte character: 5 bytes in, 3 units out.
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA9t\xC3\xA9", 5, wide, 8), 3);
  char narrow[8];
  // A null buffer of size 0 asks for the needed size, 2 + 1 + 2 = 5 bytes, which the real
  // conversion below must then match.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, 3, nullptr, 0, nullptr, nullptr), 5);
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, 3, narrow, 8, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(narrow, 5), "\xC3\xA9t\xC3\xA9");
  // One byte short of the 5 needed, so the conversion fails as a whole.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, 3, narrow, 4, nullptr, nullptr), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, wide, 8), 0);
}

TEST(Guid, TextRoundTripAndRefusals) {
  const GUID g = {0x107E807E, 0x0774, 0x4C06, {0xB1, 0x00, 0xB8, 0x4A, 0x0A, 0x18, 0xF0, 0x09}};
  char text[40];
  ASSERT_TRUE(PlatGuidToStringA(g, text, sizeof text));
  EXPECT_STREQ(text, "{107E807E-0774-4C06-B100-B84A0A18F009}");
  GUID back{};
  // Parsing accepts lower-case digits although the formatter above writes upper case.
  ASSERT_TRUE(PlatGuidFromStringA("{107e807e-0774-4c06-b100-b84a0a18f009}", &back));
  EXPECT_TRUE(back == g);
  OLECHAR wide[39];
  // The returned count includes the NUL: 36 digits and dashes, two braces and the terminator make
  // 39, which just fits the buffer.
  EXPECT_EQ(StringFromGUID2(g, wide, 39), 39);
  GUID fromWide{};
  EXPECT_EQ(CLSIDFromString(wide, &fromWide), S_OK);
  EXPECT_TRUE(fromWide == g);
  // In turn: nothing at all, one digit too few, no braces, a letter that is not a hex digit, and
  // text after the closing brace. The parser has to match the whole string, not just a good
  // beginning.
  for (const char* bad :
       {"", "{107E807E-0774-4C06-B100-B84A0A18F00}", "107E807E-0774-4C06-B100-B84A0A18F0091",
        "{107E807E-0774-4C06-B100-B84A0A18F0G9}", "{107E807E-0774-4C06-B100-B84A0A18F009}x"}) {
    EXPECT_FALSE(PlatGuidFromStringA(bad, &back)) << bad;
  }
  // Thirty-eight bytes hold the visible text but not its NUL, so the call must refuse.
  EXPECT_FALSE(PlatGuidToStringA(g, text, 38));
}

// ---- VARIANT -------------------------------------------------------------------------

// An interface that counts its references.
class CountedUnknown : public IUnknown {
 public:
  // Offers no interface, and clears the out pointer on failure as COM requires.
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Never deletes the object: the tests keep it on the stack and read the count after the last
  // release.
  ULONG Release() override { return --refs; }
  // Starts at 1 for the test's own reference, so a VARIANT's share shows up as the difference.
  ULONG refs = 1;
};

TEST(Variant, ClearFreesOwnedValuesAndNeverFollowsByref) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"owned");  // leak detection sees a missed free
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);

  CountedUnknown unk;
  // The second reference stands for the one the VARIANT owns; clearing gives back just that one, 2
  // to 1.
  unk.refs = 2;
  v.vt = VT_UNKNOWN;
  v.punkVal = &unk;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(unk.refs, 1u);
  v.vt = VT_DISPATCH;
  v.punkVal = nullptr;  // a null interface is fine
  EXPECT_EQ(VariantClear(&v), S_OK);

  BSTR kept = SysAllocString(u"kept");
  v.vt = VT_BYREF | VT_BSTR;
  v.pbstrVal = &kept;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(PlatBstrToUtf8(kept), "kept") << "a reference owns nothing";
  // By-reference interfaces hold the address of a pointer variable. Clearing must only reset the
  // VARIANT, so the count stays at 1 below.
  IUnknown* pUnk = &unk;
  v.vt = VT_BYREF | VT_UNKNOWN;
  v.ppunkVal = &pUnk;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(unk.refs, 1u);
  SysFreeString(kept);

  v.vt = 15;  // not a type
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(Variant, CopyDuplicatesAndCopyIndDereferences) {
  VARIANT src, dst;
  VariantInit(&src);
  VariantInit(&dst);
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocStringLen(u"a\0b", 3);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  // Each VARIANT frees its own string, so a shared pointer would be freed twice.
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(SysStringLen(dst.bstrVal), 3u);
  EXPECT_EQ(memcmp(dst.bstrVal, u"a\0b", 6), 0);
  // A copy that cleared its target first would free the very string it is about to read. The
  // source is used again further down, so it must survive this.
  EXPECT_EQ(VariantCopy(&src, &src), S_OK) << "copy onto itself";

  CountedUnknown unk;
  VARIANT u;
  VariantInit(&u);
  u.vt = VT_UNKNOWN;
  u.punkVal = &unk;
  ASSERT_EQ(VariantCopy(&dst, &u), S_OK);  // also frees dst's earlier BSTR
  // Copying an interface shares the object and adds a reference, 1 to 2, where a string is
  // duplicated.
  EXPECT_EQ(unk.refs, 2u);
  VariantClear(&dst);
  EXPECT_EQ(unk.refs, 1u);

  LONG value = 77;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &value;
  // The result holds the value itself with the by-reference flag gone, so it no longer depends on
  // the variable.
  ASSERT_EQ(VariantCopyInd(&dst, &ref), S_OK);
  EXPECT_EQ(dst.vt, VT_I4);
  EXPECT_EQ(dst.lVal, 77);

  VARIANT outer;
  VariantInit(&outer);
  outer.vt = VT_BYREF | VT_VARIANT;
  // The inner VARIANT keeps its string; dereferencing has to produce a second one, which is why
  // both are cleared separately.
  outer.pvarVal = &src;
  ASSERT_EQ(VariantCopyInd(&dst, &outer), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  VariantClear(&dst);

  VARIANT twice;
  VariantInit(&twice);
  twice.vt = VT_BYREF | VT_VARIANT;
  twice.pvarVal = &outer;
  EXPECT_EQ(VariantCopyInd(&dst, &twice), E_INVALIDARG) << "one level of reference only";
  // A by-reference VARIANT with a null address is reported as a bad argument and is not followed.
  ref.plVal = nullptr;
  EXPECT_EQ(VariantCopyInd(&dst, &ref), E_INVALIDARG);
  VariantClear(&src);
}

// One coercion and its outcome. The value matters only when hr is S_OK, and failing rows leave it
// 0. The struct has no destructor, so a string in src lives until a test clears it.
struct ChangeCase {
  const char* what;
  VARIANT src;
  VARTYPE to;
  HRESULT hr;
  LONGLONG value;  // expected integer result
};

// Sets only the type. The dispatch and unknown rows use it as is and are cleared later, so they
// rely on VariantInit leaving a null interface pointer.
VARIANT V(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}
VARIANT VI4(LONG x) {
  VARIANT v = V(VT_I4);
  v.lVal = x;
  return v;
}
VARIANT VI8(LONGLONG x) {
  VARIANT v = V(VT_I8);
  v.llVal = x;
  return v;
}
VARIANT VUI8(ULONGLONG x) {
  VARIANT v = V(VT_UI8);
  v.ullVal = x;
  return v;
}
// The type is a parameter because VT_DATE also stores its value as a double.
VARIANT VR8(double x, VARTYPE vt = VT_R8) {
  VARIANT v = V(vt);
  v.dblVal = x;
  return v;
}
VARIANT VR4(float x) {
  VARIANT v = V(VT_R4);
  v.fltVal = x;
  return v;
}
// VARIANT_TRUE is -1 with all 16 bits set, not 1, which is why the table expects -1 as I4 and 255
// as UI1.
VARIANT VBool(bool b) {
  VARIANT v = V(VT_BOOL);
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
// Takes the raw currency value, counted in ten-thousandths: 15000 means 1.5.
VARIANT VCy(LONGLONG scaled) {
  VARIANT v = V(VT_CY);
  v.cyVal.int64 = scaled;
  return v;
}
VARIANT VStr(const char* s) {  // freed by the test
  VARIANT v = V(VT_BSTR);
  v.bstrVal = PlatBstrFromUtf8(s);
  return v;
}

// Widens the member that matches the type, so UI1 255 stays 255 and a negative I2 keeps its sign.
// Another type records a failure but does not stop the test.
LONGLONG IntOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_UI1:
      return v.bVal;
    case VT_I2:
      return v.iVal;
    case VT_I4:
    case VT_INT:
      return v.lVal;
    case VT_I8:
      return v.llVal;
    default:
      ADD_FAILURE() << "not an integer vt " << v.vt;
      return 0;
  }
}

// Builds new rows on each call, so every test gets strings of its own to free. Fractions round to
// the nearest integer with ties to even, and the range is checked after rounding: 254.5 becomes
// 254 and fits UI1, while 255.5 becomes 256 and overflows.
std::vector<ChangeCase> ChangeCases() {
  // NaN compares false with both limits of a range, so a check for "too small or too large" alone
  // would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // For text, bad syntax is a type mismatch and a well-formed number out of range is an overflow:
  // "a" gives the first, "256" to UI1 the second. The lowest I8 has its own row because its
  // magnitude, 9223372036854775808, does not fit a positive I8.
  return {
      {"empty is 0", V(VT_EMPTY), VT_I4, S_OK, 0},
      {"empty to UI1", V(VT_EMPTY), VT_UI1, S_OK, 0},
      {"null", V(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"error", V(VT_ERROR), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"dispatch", V(VT_DISPATCH), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"unknown", V(VT_UNKNOWN), VT_UI1, DISP_E_TYPEMISMATCH, 0},
      {"I4 255 to UI1", VI4(255), VT_UI1, S_OK, 255},
      {"I4 256 to UI1", VI4(256), VT_UI1, DISP_E_OVERFLOW, 0},
      {"I4 -1 to UI1", VI4(-1), VT_UI1, DISP_E_OVERFLOW, 0},
      {"I4 32767 to I2", VI4(32767), VT_I2, S_OK, 32767},
      {"I4 -32768 to I2", VI4(-32768), VT_I2, S_OK, -32768},
      {"I4 32768 to I2", VI4(32768), VT_I2, DISP_E_OVERFLOW, 0},
      {"I4 -32769 to I2", VI4(-32769), VT_I2, DISP_E_OVERFLOW, 0},
      {"I8 max I4", VI8(2147483647), VT_I4, S_OK, 2147483647},
      {"I8 min I4", VI8(-2147483648LL), VT_I4, S_OK, -2147483648LL},
      {"I8 past I4", VI8(2147483648LL), VT_I4, DISP_E_OVERFLOW, 0},
      {"I8 to INT", VI8(-5), VT_INT, S_OK, -5},
      {"I4 sign-extends to I8", VI4(-7), VT_I8, S_OK, -7},
      {"UI8 past I8", VUI8(0x8000000000000000ull), VT_I8, DISP_E_OVERFLOW, 0},
      {"R8 2.5 half to even", VR8(2.5), VT_I4, S_OK, 2},
      {"R8 3.5 half to even", VR8(3.5), VT_I4, S_OK, 4},
      {"R8 -2.5 half to even", VR8(-2.5), VT_I4, S_OK, -2},
      {"R8 2.4999", VR8(2.4999), VT_I4, S_OK, 2},
      {"R8 -0.6", VR8(-0.6), VT_I2, S_OK, -1},
      {"R8 255.5 to UI1", VR8(255.5), VT_UI1, DISP_E_OVERFLOW, 0},
      {"R8 254.5 to UI1", VR8(254.5), VT_UI1, S_OK, 254},
      {"R8 NaN", VR8(nan), VT_I4, DISP_E_OVERFLOW, 0},
      {"R8 inf", VR8(INFINITY), VT_I8, DISP_E_OVERFLOW, 0},
      {"R8 1e30 to I8", VR8(1e30), VT_I8, DISP_E_OVERFLOW, 0},
      {"R4 1.5", VR4(1.5f), VT_I2, S_OK, 2},
      {"DATE 0.5", VR8(0.5, VT_DATE), VT_I4, S_OK, 0},
      {"CY 1.5", VCy(15000), VT_I4, S_OK, 2},
      {"CY -2.5", VCy(-25000), VT_I4, S_OK, -2},
      {"BOOL true", VBool(true), VT_I4, S_OK, -1},
      {"BOOL true to UI1", VBool(true), VT_UI1, S_OK, 255},
      {"BOOL false", VBool(false), VT_I2, S_OK, 0},
      {"BSTR digit", VStr("1"), VT_UI1, S_OK, 1},
      {"BSTR blanks and sign", VStr("  -42"), VT_I4, S_OK, -42},
      {"BSTR plus", VStr("+7"), VT_I2, S_OK, 7},
      {"BSTR fraction rounds", VStr("2.5"), VT_I4, S_OK, 2},
      {"BSTR fraction up", VStr("2.51"), VT_I4, S_OK, 3},
      {"BSTR 3.5", VStr("3.5"), VT_I4, S_OK, 4},
      {"BSTR trailing blank", VStr("12 "), VT_I4, S_OK, 12},
      {"BSTR letter", VStr("a"), VT_UI1, DISP_E_TYPEMISMATCH, 0},
      {"BSTR empty", VStr(""), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"BSTR sign only", VStr("-"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"BSTR inner blank", VStr("1 2"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"BSTR exponent", VStr("1e3"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"BSTR hex", VStr("0x10"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"BSTR 256 to UI1", VStr("256"), VT_UI1, DISP_E_OVERFLOW, 0},
      {"BSTR huge", VStr("99999999999999999999999"), VT_I8, DISP_E_OVERFLOW, 0},
      {"BSTR I8 min", VStr("-9223372036854775808"), VT_I8, S_OK, INT64_MIN},
  };
}

void ClearCase(ChangeCase& c) { VariantClear(&c.src); }

TEST(VariantChangeType, CoercionTable) {
  for (auto& c : ChangeCases()) {
    SCOPED_TRACE(c.what);
    VARIANT out;
    VariantInit(&out);
    // A bitwise snapshot that owns nothing and must not be cleared. It is compared before
    // ClearCase, which changes the source.
    VARIANT before = c.src;
    HRESULT hr = VariantChangeType(&out, &c.src, 0, c.to);
    EXPECT_EQ(hr, c.hr);
    if (hr == S_OK) {
      EXPECT_EQ(out.vt, c.to);
      EXPECT_EQ(IntOf(out), c.value);
    } else {
      EXPECT_EQ(out.vt, VT_EMPTY) << "a failed change leaves the target alone";
    }
    EXPECT_EQ(memcmp(&before, &c.src, sizeof before), 0) << "the source is untouched";
    ClearCase(c);
  }
}

TEST(VariantChangeType, SameTableInPlace) {
  for (auto& c : ChangeCases()) {
    SCOPED_TRACE(c.what);
    VARIANT v = c.src;
    // The line above copied only the bits, so for a moment two VARIANTs hold one string; emptying
    // the row leaves a single owner.
    c.src = V(VT_EMPTY);  // v owns it now
    VARTYPE from = v.vt;
    // Source and target are the same object, so the new value must be worked out before the old
    // string is freed, and a failure must leave the old value in place.
    HRESULT hr = VariantChangeType(&v, &v, 0, c.to);
    EXPECT_EQ(hr, c.hr);
    if (hr == S_OK) {
      EXPECT_EQ(v.vt, c.to);
      EXPECT_EQ(IntOf(v), c.value);
    } else {
      EXPECT_EQ(v.vt, from);
    }
    VariantClear(&v);  // a freed BSTR would show as a double free here
  }
}

TEST(VariantChangeType, SameTableFromByref) {
  for (auto& c : ChangeCases()) {
    if (c.src.vt == VT_EMPTY || c.src.vt == VT_NULL) continue;  // no reference form
    SCOPED_TRACE(c.what);
    VARIANT ref = V(VT_BYREF | c.src.vt);
    // The members of the value union share one address, so this pointer suits whatever type the
    // row holds; the type travels in vt.
    ref.byref = &c.src.llVal;  // every value starts at offset 8
    VARIANT out;
    VariantInit(&out);
    HRESULT hr = VariantChangeType(&out, &ref, 0, c.to);
    EXPECT_EQ(hr, c.hr);
    if (hr == S_OK) {
      EXPECT_EQ(IntOf(out), c.value);
    }

    VARIANT refVar = V(VT_BYREF | VT_VARIANT);
    refVar.pvarVal = &c.src;
    // Initializing again is enough here, since the integer left from the first conversion owns
    // nothing.
    VariantInit(&out);
    EXPECT_EQ(VariantChangeType(&out, &refVar, 0, c.to), c.hr) << "through a VARIANT reference";
    ClearCase(c);
  }
}

TEST(VariantChangeType, TextTargetsAndUnsupported) {
  struct Case {
    VARIANT src;
    const char* text;
  } cases[] = {
      {VI4(-42), "-42"},      {VI8(1234567890123LL), "1234567890123"},
      {VBool(true), "True"},  {VR8(2.5), "2.5"},
      {VCy(-12500), "-1.25"}, {V(VT_EMPTY), ""},
  };
  // The sources in this table are plain values, so only the produced string has to be freed. The
  // currency row reads -12500 / 10000 = -1.25.
  for (auto& c : cases) {
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &c.src, 0, VT_BSTR), S_OK) << c.text;
    EXPECT_EQ(PlatBstrToUtf8(out.bstrVal), c.text);
    VariantClear(&out);
  }
  VARIANT s = VStr("same");
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeType(&out, &s, 0, VT_BSTR), S_OK);
  EXPECT_NE(out.bstrVal, s.bstrVal) << "a copy, not the caller's string";
  VariantClear(&out);
  VariantClear(&s);

  VARIANT i = VI4(1);
  // Tells two refusals apart: R8 is a real type that is no target here, so it is a mismatch,
  // whereas a by-reference target or the undefined type 15 is a bad type.
  EXPECT_EQ(VariantChangeType(&out, &i, 0, VT_R8), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&out, &i, 0, VT_BYREF | VT_I4), DISP_E_BADVARTYPE);
  VARIANT bad = V(15);
  EXPECT_EQ(VariantChangeType(&out, &bad, 0, VT_I4), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeTypeEx(&out, &i, LOCALE_USER_DEFAULT, 0, VT_I2), S_OK);
  EXPECT_EQ(out.vt, VT_I2);
}

// ---- COM runtime --------------------------------------------------------------------------

TEST(CoInitialize, CountsPerThread) {
  // Initialization is counted per thread, so a new thread starts at zero whatever the test
  // runner's own thread has done.
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    // The thread is already apartment-threaded from the calls above. The refused call does not
    // count, so two uninitializes, not three, bring the thread back to zero.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "count back at zero";
    CoUninitialize();
  }).join();
  std::thread([] {
    // Starts from a non-null value, so the null seen afterwards must have been written by the
    // failing call.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(p, nullptr);
  }).join();
}

// Resets the registry on both sides, so no registration leaks into or out of a test, and
// initializes COM on the test's own thread because the count is per thread.
class CoCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatRegistryReset();
    CoInitialize(nullptr);
  }
  void TearDown() override {
    CoUninitialize();
    PlatRegistryReset();
  }
  // Stores the path as the default value of the class's InprocServer32 key. A failed assertion
  // returns only from this helper, not from the calling test.
  static void Register(REFCLSID clsid, const char* path) {
    char guid[40];
    PlatGuidToStringA(clsid, guid, sizeof guid);
    std::string key = std::string("CLSID\\") + guid + "\\InprocServer32";
    ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, path, 0), ERROR_SUCCESS);
  }
  static constexpr CLSID kClsid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
};

TEST_F(CoCreate, FailureCodesTable) {
  // A library that exists and loads but is no COM server. The string must outlive the table, which
  // keeps a pointer into it.
  std::string noEntry = std::string(ZUL_BINARY_DIR) + "/platform/libzul_platform.so";
  struct Case {
    const char* what;
    const char* path;  // null: not registered
    HRESULT hr;
  } cases[] = {
      {"unregistered", nullptr, REGDB_E_CLASSNOTREG},
      {"empty path", "", REGDB_E_CLASSNOTREG},
      {"missing module", "/nonexistent/libnothing.so", CO_E_DLLNOTFOUND},
      {"module without entry point", noEntry.c_str(), CO_E_ERRORINDLL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each row from an empty registry, so the outcome does not depend on the order of the
    // rows.
    PlatRegistryReset();
    if (c.path) Register(kClsid, c.path);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), c.hr);
    EXPECT_EQ(p, nullptr);
  }
  // With no place to store the result the call fails with its own code, although the last row's
  // registration is still there.
  EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
            E_POINTER);
}

// Appends, because a trace may arrive in several pieces. The context must be a std::string that
// outlives the hook.
void CaptureText(const char* text, void* ctx) { static_cast<std::string*>(ctx)->append(text); }

TEST_F(CoCreate, LoadFailureTracesTheLoaderText) {
  Register(kClsid, "/nonexistent/libnothing.so");
  std::string seen;
  PlatSetDebugSink(CaptureText, &seen);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            CO_E_DLLNOTFOUND);
  PlatSetDebugSink(nullptr, nullptr);
  EXPECT_NE(seen.find("/nonexistent/libnothing.so"), std::string::npos) << seen;
  // The result code says only that the module was not found; the loader's own reason has to reach
  // the trace as well.
  EXPECT_NE(seen.find("No such file"), std::string::npos) << seen;
}

TEST_F(CoCreate, ExpandsEnvironmentInExpandablePaths) {
  setenv("ZUL_TEST_LIBDIR", "/nonexistent", 1);
  char guid[40];
  PlatGuidToStringA(kClsid, guid, sizeof guid);
  // Writes the value by hand because Register stores plain REG_SZ, and it is the REG_EXPAND_SZ
  // type that asks for expansion.
  std::string keyName = std::string("CLSID\\") + guid + "\\InprocServer32";
  HKEY key;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, keyName.c_str(), &key), ERROR_SUCCESS);
  // An array and not a pointer, so that sizeof below counts the text with its NUL.
  const char path[] = "%ZUL_TEST_LIBDIR%/libx.so";
  ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path),
                           sizeof path),
            ERROR_SUCCESS);
  RegCloseKey(key);
  std::string seen;
  PlatSetDebugSink(CaptureText, &seen);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            CO_E_DLLNOTFOUND);
  PlatSetDebugSink(nullptr, nullptr);
  // The error code alone would prove nothing, as the unexpanded path does not exist either. Only
  // the traced path shows that the variable was replaced before loading.
  EXPECT_NE(seen.find("/nonexistent/libx.so"), std::string::npos) << seen;
}

}  // namespace
