/*
 * Implements length-prefixed strings, UTF-8/UTF-16 conversion, GUID text, VARIANT copying and
 * coercion, and in-process COM activation over dlopen. Strings are built by AllocBytes, whose
 * hidden prefix SysFreeString and the length calls step back to. A VARIANT conversion first takes
 * a dereferenced private copy, then either prints it with ToText or reads it into a Number that
 * FitInteger range-checks; the destination is cleared only once a result exists. Activation needs
 * an earlier CoInitializeEx on the same thread, takes the module path from the registry and keeps
 * loaded modules in one mutex-guarded map shared by all threads.
 */
#include "platform/ole.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/kernel.h"
#include "platform/registry.h"

// ---- BSTR ---------------------------------------------------------------------------
namespace {

// Layout: [u32 byte count][bytes][two or three NUL bytes]; the BSTR points
// at the bytes.
BSTR AllocBytes(const void* bytes, UINT byteCount) {
  // Three NULs are needed because the byte count may be odd. With 5 bytes, the character at bytes
  // 4-5 takes one NUL as its upper half, and bytes 6-7 still form a whole UTF-16 terminator. The
  // sum is done in size_t, so the additions cannot wrap a 32-bit UINT on a 64-bit build.
  size_t total = sizeof(uint32_t) + static_cast<size_t>(byteCount) + 3;
  auto* block = static_cast<unsigned char*>(malloc(total));
  if (block == nullptr) return nullptr;
  uint32_t len = byteCount;
  memcpy(block, &len, sizeof len);
  unsigned char* text = block + sizeof(uint32_t);
  if (bytes) {
    memcpy(text, bytes, byteCount);
  } else {
    // Without a source the text is zeroed, so a caller that only reserves space gets defined
    // contents to fill in.
    memset(text, 0, byteCount);
  }
  memset(text + byteCount, 0, 3);
  return reinterpret_cast<BSTR>(text);
}

// Counts UTF-16 units up to the first NUL, so a surrogate pair counts as two. The text must be
// terminated.
size_t Utf16Len(const OLECHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  // Null stays null here, whereas SysAllocStringLen turns a null source into a zero-filled string
  // of the requested length.
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(Utf16Len(text)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT chars) {
  // The limit is 0x3FFFFFF8 characters, which keeps the multiplication by two below from wrapping
  // in UINT and yielding a block shorter than the text.
  if (chars > 0x7FFFFFF0u / sizeof(OLECHAR)) return nullptr;
  return AllocBytes(text, chars * static_cast<UINT>(sizeof(OLECHAR)));
}

// Stores raw bytes with an exact byte length. The VARIANT copies use it so that embedded NULs and
// an odd final byte survive.
BSTR SysAllocStringByteLen(const char* bytes, UINT byteCount) {
  if (byteCount > 0x7FFFFFF0u) return nullptr;
  return AllocBytes(bytes, byteCount);
}

INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (bstr == nullptr) return FALSE;
  // The new string is made before the old one is freed, so text may point into *bstr, and a failed
  // allocation leaves *bstr as it was.
  BSTR fresh = SysAllocString(text);
  // A null result counts as failure only when there was text to copy. Null text frees the old
  // string, stores null and returns TRUE.
  if (text != nullptr && fresh == nullptr) return FALSE;
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE;
}

INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT chars) {
  if (bstr == nullptr) return FALSE;
  // Copying comes before freeing here too, so a caller may shorten a string in place by passing
  // *bstr itself as text. Null text gives a zero-filled string of chars characters.
  BSTR fresh = SysAllocStringLen(text, chars);
  if (fresh == nullptr) return FALSE;
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  if (bstr == nullptr) return;
  // malloc returned the address of the length prefix, four bytes before the text, so that address
  // has to go back to free. A pointer into the middle of a BSTR, or to text not allocated here,
  // would corrupt the heap.
  free(reinterpret_cast<unsigned char*>(bstr) - sizeof(uint32_t));
}

UINT SysStringByteLen(BSTR bstr) {
  if (bstr == nullptr) return 0;
  uint32_t len;
  // Reads the stored prefix rather than scanning for a NUL, so embedded NULs are counted and the
  // terminator is not.
  memcpy(&len, reinterpret_cast<unsigned char*>(bstr) - sizeof(uint32_t), sizeof len);
  return len;
}

// The division drops an odd trailing byte: 5 stored bytes report 2 characters. Null reports 0.
UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

// ---- UTF-8 / UTF-16 ---------------------------------------------------------------------
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[0..n); returns the bytes taken (at least 1) and
// sets *ok to false for an ill-formed sequence (the maximal ill-formed part
// is taken, so one bad sequence gives one replacement).
size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t* cp, bool* ok) {
  unsigned char c = s[0];
  *ok = true;
  // ASCII, including NUL, maps to itself, so a terminator passed in with the text is converted
  // like any other character.
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t need;
  char32_t value;
  // The permitted range for the second byte. Some lead bytes narrow it, which excludes overlong
  // forms, surrogates and values above U+10FFFF without a check on the finished value.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin an overlong form of an ASCII character.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    // After E0 a second byte below A0 would encode a value under 0x800, which belongs in two
    // bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    // F0 with a second byte below 90 would be overlong, and F4 with one above 8F would pass
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *ok = false;
    *cp = kReplacement;
    return 1;
  }
  size_t i = 1;
  // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC. The loop
  // stops before consuming a byte that does not fit, so that byte is decoded afresh as the start
  // of the next sequence.
  for (; i <= need; ++i) {
    if (i >= n) break;
    unsigned char b = s[i];
    unsigned char l = (i == 1) ? lo : 0x80;
    unsigned char h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) break;
    value = (value << 6) | (b & 0x3F);
  }
  // i is the number of bytes accepted so far. E2 82 followed by 'A' returns 2, giving one
  // replacement character and then a normal 'A'.
  if (i <= need) {
    *ok = false;
    *cp = kReplacement;
    return i;
  }
  *cp = value;
  return need + 1;
}

// Appends to *out and returns false if anything had to be replaced. The output is complete either
// way, so callers choose whether replacement is an error.
bool Utf8ToUtf16(const char* src, size_t n, std::u16string* out) {
  bool clean = true;
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  size_t i = 0;
  while (i < n) {
    char32_t cp;
    bool ok;
    i += DecodeUtf8(s + i, n - i, &cp, &ok);
    if (!ok) clean = false;
    // Code points above U+FFFF become a surrogate pair. For U+1F600 the remainder is 0xF600, whose
    // upper ten bits give D83D and lower ten bits DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
  }
  return clean;
}

// Picks the shortest encoding, the form DecodeUtf8 accepts. U+00E9, for example, becomes C3 A9.
// The caller must already have replaced lone surrogates, since there is no check here.
void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool Utf16ToUtf8(const char16_t* s, size_t n, std::string* out) {
  bool clean = true;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    // A high surrogate counts only if a low one follows within the n units. D83D DE00 gives
    // 0x10000 + 0xF400 + 0x200 = U+1F600, and the extra increment skips the second half.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // lone surrogate
      clean = false;
    }
    AppendUtf8(out, c);
  }
  return clean;
}

}  // namespace

INT MultiByteToWideChar(UINT, DWORD flags, LPCSTR src, INT srcBytes, LPWSTR dst, INT dstChars) {
  // Empty input is refused, so a return of 0 signals failure and cannot be confused with an empty
  // result.
  if (src == nullptr || srcBytes == 0 || srcBytes < -1 || dstChars < 0 ||
      (dst == nullptr && dstChars > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the NUL is converted and counted, so "abc" reports 4. With an explicit count no
  // terminator is added, and the caller must supply its own.
  size_t n = srcBytes == -1 ? strlen(src) + 1 : static_cast<size_t>(srcBytes);
  std::u16string wide;
  // The text is converted in full before dst is touched, so neither a rejected sequence nor a
  // short buffer leaves partial output.
  if (!Utf8ToUtf16(src, n, &wide) && (flags & MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (dstChars == 0) return static_cast<INT>(wide.size());
  if (wide.size() > static_cast<size_t>(dstChars)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(dst, wide.data(), wide.size() * sizeof(char16_t));
  return static_cast<INT>(wide.size());
}

INT WideCharToMultiByte(UINT, DWORD flags, LPCWSTR src, INT srcChars, LPSTR dst, INT dstBytes,
                        LPCSTR, BOOL* usedDefaultChar) {
  // No default character is ever substituted: unpaired surrogates become U+FFFD instead, so this
  // flag stays FALSE on every path.
  if (usedDefaultChar) *usedDefaultChar = FALSE;
  if (src == nullptr || srcChars == 0 || srcChars < -1 || dstBytes < 0 ||
      (dst == nullptr && dstBytes > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = srcChars == -1 ? Utf16Len(src) + 1 : static_cast<size_t>(srcChars);
  std::string narrow;
  if (!Utf16ToUtf8(src, n, &narrow) && (flags & WC_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // A size query returns bytes, not characters. It comes after the validity check, so
  // WC_ERR_INVALID_CHARS also makes the query fail on bad input.
  if (dstBytes == 0) return static_cast<INT>(narrow.size());
  if (narrow.size() > static_cast<size_t>(dstBytes)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(dst, narrow.data(), narrow.size());
  return static_cast<INT>(narrow.size());
}

// Null gives an empty string, and ill-formed sequences become U+FFFD without any report to the
// caller.
std::u16string PlatUtf8ToUtf16(const char* utf8, size_t bytes) {
  std::u16string out;
  if (utf8) Utf8ToUtf16(utf8, bytes, &out);
  return out;
}

std::string PlatUtf16ToUtf8(const OLECHAR* text, size_t chars) {
  std::string out;
  if (text) Utf16ToUtf8(text, chars, &out);
  return out;
}

// Null stays null, while "" yields a real zero-length BSTR. ToText relies on this to tell an empty
// text from a failed allocation.
BSTR PlatBstrFromUtf8(const char* utf8) {
  if (utf8 == nullptr) return nullptr;
  std::u16string wide = PlatUtf8ToUtf16(utf8, strlen(utf8));
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// ---- GUID texts -------------------------------------------------------------------------
BOOL PlatGuidToStringA(REFGUID g, char* text, size_t size) {
  // 38 visible characters plus the NUL.
  if (text == nullptr || size < 39) return FALSE;
  snprintf(text, size, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
           g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
           g.Data4[6], g.Data4[7]);
  return TRUE;
}

BOOL PlatGuidFromStringA(const char* text, GUID* guid) {
  // Requiring the exact length first makes the fixed-index loop below stay inside the text and
  // rules out trailing characters.
  if (text == nullptr || guid == nullptr || strlen(text) != 38) return FALSE;
  static const char kShape[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  unsigned char nibbles[32];
  int k = 0;
  for (int i = 0; i < 38; ++i) {
    char c = text[i];
    // Braces and dashes must match the shape exactly. The other 32 positions each supply one hex
    // digit, which exactly fills nibbles.
    if (kShape[i] != 'X') {
      if (c != kShape[i]) return FALSE;
      continue;
    }
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (v < 0) return FALSE;
    nibbles[k++] = static_cast<unsigned char>(v);
  }
  // Joins count hex digits, most significant first, into a number. The fields are therefore
  // independent of the machine's byte order.
  auto take = [&](int from, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 4) | nibbles[from + i];
    return v;
  };
  // *guid is written only after the whole text has been accepted, so a malformed text leaves it
  // unchanged.
  guid->Data1 = take(0, 8);
  guid->Data2 = static_cast<WORD>(take(8, 4));
  guid->Data3 = static_cast<WORD>(take(12, 4));
  // The last 16 digits are plain byte pairs, so the dash between the fourth and fifth groups has
  // no effect on Data4: C000-000000000046 gives C0 00 00 00 00 00 00 46.
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<BYTE>(take(16 + 2 * i, 2));
  return TRUE;
}

INT StringFromGUID2(REFGUID guid, LPOLESTR text, INT chars) {
  // The return value counts the NUL, so success is 39 and 0 means the buffer was missing or too
  // small.
  if (text == nullptr || chars < 39) return 0;
  char narrow[40];
  PlatGuidToStringA(guid, narrow, sizeof narrow);
  for (int i = 0; i < 39; ++i) text[i] = static_cast<OLECHAR>(narrow[i]);
  return 39;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
  char narrow[40];
  size_t i = 0;
  // Reading stops at the NUL or after 39 characters, so an overlong text is detected without
  // scanning to its end, and narrow always has room for its terminator.
  for (; i < 39 && text[i]; ++i) {
    // Non-ASCII must be refused before narrowing, because dropping the high byte could turn a
    // foreign character into a valid hex digit: U+0141 would become 'A'.
    if (text[i] > 0x7F) return E_INVALIDARG;
    narrow[i] = static_cast<char>(text[i]);
  }
  if (i > 38) return E_INVALIDARG;
  narrow[i] = '\0';
  return PlatGuidFromStringA(narrow, clsid) ? S_OK : E_INVALIDARG;
}

// ---- VARIANT -----------------------------------------------------------------------------
namespace {

// Accepts 0 to 14, 16 to 23 and 36. The gap at 15 and the types that occur only in type
// descriptions, such as VT_PTR, are refused.
bool IsBaseType(VARTYPE base) {
  return base <= VT_DECIMAL || (base >= VT_I1 && base <= VT_UINT) || base == 36 /* VT_RECORD */;
}

// Checks a type tag before its union is interpreted. Modifier bits other than VT_BYREF and
// VT_ARRAY fail, as do references to VT_EMPTY or VT_NULL, which have no value to point at.
bool IsValidVt(VARTYPE vt) {
  VARTYPE base = vt & VT_TYPEMASK;
  VARTYPE flags = vt & ~VT_TYPEMASK;
  if (flags & ~(VT_BYREF | VT_ARRAY)) return false;
  if (!IsBaseType(base)) return false;
  if ((flags & VT_BYREF) && (base == VT_EMPTY || base == VT_NULL)) return false;
  // A VARIANT cannot hold another one inline; it must be reached by reference or as an array
  // element type.
  if (base == VT_VARIANT && !(flags & VT_BYREF) && !(flags & VT_ARRAY)) return false;
  return true;
}

// Size of the value a VT_BYREF of this base type points to; 0: not copied.
size_t ScalarSize(VARTYPE base) {
  switch (base) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY:
      return 8;
    // Decimals, records and arrays land here, and VariantCopyInd turns the 0 into
    // DISP_E_TYPEMISMATCH.
    default:
      return 0;
  }
}

}  // namespace

void VariantInit(VARIANTARG* v) {
  if (v == nullptr) return;
  // Overwrites without freeing, so it suits new storage or a value whose ownership has moved
  // elsewhere. Use VariantClear on one that still owns something.
  memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* v) {
  if (v == nullptr) return E_INVALIDARG;
  // A tag that fails the check leaves *v untouched. Uninitialised storage must go through
  // VariantInit first, or garbage could be taken for an owned pointer.
  if (!IsValidVt(v->vt)) return DISP_E_BADVARTYPE;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) return DISP_E_BADVARTYPE;  // no SAFEARRAY here
    switch (v->vt) {
      case VT_BSTR:
        SysFreeString(v->bstrVal);
        break;
      case VT_DISPATCH:
      case VT_UNKNOWN:
        // VT_DISPATCH goes through punkVal as well: IDispatch derives from IUnknown alone, so
        // Release sits in the same slot.
        if (v->punkVal) v->punkVal->Release();
        break;
      default:
        break;
    }
  }
  // Resetting to VT_EMPTY makes a second clear harmless.
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src) {
  if (dst == nullptr || src == nullptr) return E_INVALIDARG;
  // Copying onto itself must stop here, before the tag is even checked.
  if (dst == src) return S_OK;
  if (!IsValidVt(src->vt)) return DISP_E_BADVARTYPE;
  if ((src->vt & VT_ARRAY) && !(src->vt & VT_BYREF)) return DISP_E_BADVARTYPE;
  // The bitwise copy is enough for plain values and for VT_BYREF, where dst ends up pointing at
  // the same storage as src. Only owned strings and interfaces need the extra work below.
  VARIANT tmp = *src;
  if (src->vt == VT_BSTR && src->bstrVal) {
    // Duplicated by byte count, so each VARIANT frees its own string and embedded NULs are kept.
    tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                        SysStringByteLen(src->bstrVal));
    if (tmp.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal) {
    src->punkVal->AddRef();
  }
  // dst is released only after the copy holds its own string or reference, so src stays readable
  // even if dst held the last reference to what src points at.
  HRESULT hr = VariantClear(dst);
  if (FAILED(hr)) {
    // Undoes the duplicate or the AddRef when dst carries a tag that cannot be cleared.
    VariantClear(&tmp);
    return hr;
  }
  *dst = tmp;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dst, const VARIANTARG* src) {
  if (dst == nullptr || src == nullptr) return E_INVALIDARG;
  // Nothing to follow, so this is an ordinary copy.
  if (!(src->vt & VT_BYREF)) return VariantCopy(dst, src);
  if (!IsValidVt(src->vt)) return DISP_E_BADVARTYPE;
  // VT_ARRAY stays in base, so a reference to an array matches no case below and ends as
  // DISP_E_TYPEMISMATCH.
  VARTYPE base = src->vt & ~VT_BYREF;
  if (src->byref == nullptr) return E_INVALIDARG;
  VARIANT tmp;
  VariantInit(&tmp);
  if (base == VT_VARIANT) {
    const VARIANT* inner = src->pvarVal;
    // One level only: a VARIANT that refers to a VARIANT again is refused.
    if (inner->vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;
    // The inner VARIANT may itself refer to a scalar, string or interface. The recursion is
    // bounded because a second reference to a VARIANT has just been refused.
    HRESULT hr = (inner->vt & VT_BYREF) ? VariantCopyInd(&tmp, inner) : VariantCopy(&tmp, inner);
    if (FAILED(hr)) return hr;
  } else if (base == VT_BSTR) {
    tmp.vt = VT_BSTR;
    // A null string behind the reference gives VT_BSTR with a null pointer, which counts as an
    // empty string.
    BSTR s = *src->pbstrVal;
    if (s) {
      tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
      if (tmp.bstrVal == nullptr) return E_OUTOFMEMORY;
    }
  } else if (base == VT_DISPATCH || base == VT_UNKNOWN) {
    tmp.vt = base;
    tmp.punkVal = *src->ppunkVal;
    if (tmp.punkVal) tmp.punkVal->AddRef();
  } else {
    size_t size = ScalarSize(base);
    if (size == 0) return DISP_E_TYPEMISMATCH;
    tmp.vt = base;
    // Every union member starts at the same offset, so copying size bytes to llVal fills whichever
    // member base selects, and the rest stays zero from VariantInit.
    memcpy(&tmp.llVal, src->byref, size);
  }
  HRESULT hr = VariantClear(dst);
  if (FAILED(hr)) {
    VariantClear(&tmp);
    return hr;
  }
  *dst = tmp;
  return S_OK;
}

namespace {

// An exact integer: sign and magnitude; `big` when it exceeds 64 bits.
struct Number {
  bool neg = false;
  uint64_t mag = 0;
  bool big = false;
};

// Works from the floor, so the fraction is non-negative for negative input too: -2.5 has floor -3,
// fraction 0.5 and an odd floor, giving -2, while 2.5 stays 2. The test is against zero because
// fmod of a negative odd number is -1.
double RoundHalfEven(double x) {
  double r = std::floor(x);
  double frac = x - r;
  if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  return r;
}

HRESULT FromDouble(double d, Number* n) {
  if (std::isnan(d) || std::isinf(d)) return DISP_E_OVERFLOW;
  double r = RoundHalfEven(d);
  double a = std::fabs(r);
  // The bound is 2^64, the first value uint64_t cannot hold. It is tested before the cast, since
  // converting an out-of-range double is undefined.
  if (a >= 18446744073709551616.0) return DISP_E_OVERFLOW;
  // The sign is taken after rounding, so -0.3 becomes plain zero and still fits an unsigned
  // target.
  n->neg = r < 0;
  n->mag = static_cast<uint64_t>(a);
  return S_OK;
}

// Rounds the scaled integer half to even without floating point. 25000 (2.5) gives 2, 35000 gives
// 4 and -15000 gives -2. Division truncates toward zero, so the adjustment moves away from zero,
// in the direction of v's sign.
HRESULT FromCurrency(LONGLONG v, Number* n) {
  LONGLONG q = v / 10000;
  LONGLONG rem = v % 10000;
  LONGLONG arem = rem < 0 ? -rem : rem;
  if (arem > 5000 || (arem == 5000 && (q % 2) != 0)) q += (v < 0) ? -1 : 1;
  n->neg = q < 0;
  n->mag = q < 0 ? static_cast<uint64_t>(-q) : static_cast<uint64_t>(q);
  return S_OK;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Blanks, an optional sign, digits and an optional fraction, blanks.
HRESULT FromText(BSTR s, Number* n) {
  size_t len = SysStringLen(s);
  size_t i = 0;
  while (i < len && IsBlank(s[i])) ++i;
  if (i < len && (s[i] == u'+' || s[i] == u'-')) {
    n->neg = s[i] == u'-';
    ++i;
  }
  size_t digits = 0;
  bool over = false;
  uint64_t mag = 0;
  for (; i < len && s[i] >= u'0' && s[i] <= u'9'; ++i, ++digits) {
    uint64_t d = s[i] - u'0';
    // Tests whether mag * 10 + d would pass UINT64_MAX. Scanning continues after an overflow, so a
    // malformed text still reports a type mismatch rather than an overflow.
    if (mag > (UINT64_MAX - d) / 10) over = true;
    mag = mag * 10 + d;
  }
  // first holds the first fraction digit, and restNonZero tells whether anything follows it;
  // together they decide the rounding without using floating point.
  int first = -1;
  bool restNonZero = false;
  if (i < len && s[i] == u'.') {
    ++i;
    for (; i < len && s[i] >= u'0' && s[i] <= u'9'; ++i, ++digits) {
      if (first < 0) {
        first = s[i] - u'0';
      } else if (s[i] != u'0') {
        restNonZero = true;
      }
    }
  }
  while (i < len && IsBlank(s[i])) ++i;
  // At least one digit is needed on either side of the point, so "5." and ".5" are accepted and
  // "." is not. Leftover characters, including an exponent or an embedded NUL, are refused.
  if (digits == 0 || i != len) return DISP_E_TYPEMISMATCH;
  if (over) return DISP_E_OVERFLOW;
  // Exactly one half goes to the even neighbour: "2.5" gives 2, "3.5" gives 4 and "2.51" gives 3.
  // Rounding works on the magnitude, so negative texts behave symmetrically.
  if (first > 5 || (first == 5 && (restNonZero || (mag & 1)))) {
    if (mag == UINT64_MAX) return DISP_E_OVERFLOW;
    ++mag;
  }
  n->mag = mag;
  return S_OK;
}

// Reads any numeric source; VT_BOOL true is -1.
HRESULT ToNumber(const VARIANT& v, Number* n) {
  switch (v.vt) {
    case VT_EMPTY:
      // An empty VARIANT counts as zero, the default state of Number.
      return S_OK;
    case VT_I1:
      n->neg = v.cVal < 0;
      n->mag = v.cVal < 0 ? -static_cast<int64_t>(v.cVal) : v.cVal;
      return S_OK;
    case VT_UI1:
      n->mag = v.bVal;
      return S_OK;
    case VT_I2:
      n->neg = v.iVal < 0;
      n->mag = v.iVal < 0 ? -static_cast<int64_t>(v.iVal) : v.iVal;
      return S_OK;
    case VT_UI2:
      n->mag = v.uiVal;
      return S_OK;
    case VT_I4:
    case VT_INT:
      n->neg = v.lVal < 0;
      n->mag = v.lVal < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(v.lVal))
                          : static_cast<uint64_t>(v.lVal);
      return S_OK;
    case VT_UI4:
    case VT_UINT:
      n->mag = v.ulVal;
      return S_OK;
    case VT_I8:
      n->neg = v.llVal < 0;
      // Negation is done in unsigned arithmetic because the most negative 64-bit value has no
      // positive counterpart: -2^63 yields magnitude 2^63.
      n->mag = v.llVal < 0 ? 0 - static_cast<uint64_t>(v.llVal) : static_cast<uint64_t>(v.llVal);
      return S_OK;
    case VT_UI8:
      n->mag = v.ullVal;
      return S_OK;
    case VT_BOOL:
      n->neg = v.boolVal != 0;
      n->mag = v.boolVal != 0 ? 1 : 0;
      return S_OK;
    case VT_R4:
      return FromDouble(v.fltVal, n);
    case VT_R8:
    case VT_DATE:
      return FromDouble(v.dblVal, n);
    case VT_CY:
      return FromCurrency(v.cyVal.int64, n);
    case VT_BSTR:
      if (v.bstrVal == nullptr) return DISP_E_TYPEMISMATCH;
      return FromText(v.bstrVal, n);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Checks a Number against the target's limits and writes *out only if it fits. The negative limit
// is a magnitude, one larger than the positive one for signed types: for VT_I2, -32768 passes and
// 32768 overflows.
HRESULT FitInteger(const Number& n, VARTYPE vt, VARIANT* out) {
  uint64_t maxPos, maxNeg;
  switch (vt) {
    case VT_UI1:
      maxPos = 0xFF;
      // Zero rather than a ban on the sign, so "-0" still converts to 0.
      maxNeg = 0;
      break;
    case VT_I2:
      maxPos = 0x7FFF;
      maxNeg = 0x8000;
      break;
    case VT_I4:
    case VT_INT:
      maxPos = 0x7FFFFFFF;
      maxNeg = 0x80000000u;
      break;
    case VT_I8:
      maxPos = 0x7FFFFFFFFFFFFFFFull;
      maxNeg = 0x8000000000000000ull;
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  if (n.big || (n.neg ? n.mag > maxNeg : n.mag > maxPos)) return DISP_E_OVERFLOW;
  int64_t value = n.neg ? static_cast<int64_t>(0 - n.mag) : static_cast<int64_t>(n.mag);
  VariantInit(out);
  out->vt = vt;
  switch (vt) {
    case VT_UI1:
      out->bVal = static_cast<BYTE>(value);
      break;
    case VT_I2:
      out->iVal = static_cast<SHORT>(value);
      break;
    case VT_I4:
    case VT_INT:
      out->lVal = static_cast<LONG>(value);
      break;
    default:
      out->llVal = value;
      break;
  }
  return S_OK;
}

HRESULT ToText(const VARIANT& v, VARIANT* out) {
  char buf[64];
  switch (v.vt) {
    case VT_EMPTY:
      buf[0] = '\0';
      break;
    case VT_BOOL:
      snprintf(buf, sizeof buf, "%s", v.boolVal ? "True" : "False");
      break;
    case VT_R4:
      snprintf(buf, sizeof buf, "%.7G", static_cast<double>(v.fltVal));
      break;
    case VT_R8:
      snprintf(buf, sizeof buf, "%.15G", v.dblVal);
      break;
    // Trailing zeros go first, then a bare point: 12500 prints 1.2500 and becomes 1.25, and 100000
    // prints 10.0000 and becomes 10. The point stops the loop before it can eat zeros of the whole
    // part.
    case VT_CY: {
      LONGLONG c = v.cyVal.int64;
      uint64_t a = c < 0 ? 0 - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
      int len = snprintf(buf, sizeof buf, "%s%llu.%04llu", c < 0 ? "-" : "",
                         static_cast<unsigned long long>(a / 10000),
                         static_cast<unsigned long long>(a % 10000));
      while (len > 0 && buf[len - 1] == '0') buf[--len] = '\0';
      if (len > 0 && buf[len - 1] == '.') buf[--len] = '\0';
      break;
    }
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8: {
      Number n;
      // The result needs no check, because each type listed above is an integer case that ToNumber
      // accepts.
      ToNumber(v, &n);
      snprintf(buf, sizeof buf, "%s%llu", n.neg ? "-" : "", static_cast<unsigned long long>(n.mag));
      break;
    }
    default:
      return DISP_E_TYPEMISMATCH;  // dates have no text form here
  }
  VariantInit(out);
  out->vt = VT_BSTR;
  out->bstrVal = PlatBstrFromUtf8(buf);
  return out->bstrVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT Convert(const VARIANT& src, VARTYPE vt, VARIANT* out) {
  // These sources have no numeric or text form, so they are refused for every target, VT_BSTR
  // included.
  switch (src.vt) {
    case VT_NULL:
    case VT_ERROR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return DISP_E_TYPEMISMATCH;
    default:
      break;
  }
  if (vt == VT_BSTR) return ToText(src, out);
  // True would pass through ToNumber as -1 and overflow an unsigned byte, so it is mapped to 0xFF
  // directly.
  if (src.vt == VT_BOOL && vt == VT_UI1) {
    VariantInit(out);
    out->vt = VT_UI1;
    out->bVal = src.boolVal ? 0xFF : 0;
    return S_OK;
  }
  Number n;
  HRESULT hr = ToNumber(src, &n);
  if (FAILED(hr)) return hr;
  return FitInteger(n, vt, out);
}

}  // namespace

HRESULT VariantChangeType(VARIANTARG* dst, const VARIANTARG* src, WORD, VARTYPE vt) {
  if (dst == nullptr || src == nullptr) return E_INVALIDARG;
  if (!IsValidVt(src->vt)) return DISP_E_BADVARTYPE;
  // Only plain types can be targets; a base type that Convert cannot produce fails later with
  // DISP_E_TYPEMISMATCH.
  if (vt & ~VT_TYPEMASK) return DISP_E_BADVARTYPE;
  // Work on a dereferenced copy, so dst may be src and the source survives a
  // failed conversion untouched.
  VARIANT from;
  VariantInit(&from);
  HRESULT hr = VariantCopyInd(&from, src);
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  if (from.vt == vt) {
    result = from;
    // Ownership has moved to result, so from is reset rather than cleared. Clearing it would free
    // the string or release the interface that result now holds.
    VariantInit(&from);
  } else {
    hr = Convert(from, vt, &result);
    VariantClear(&from);
    if (FAILED(hr)) return hr;
  }
  // Only now is dst given up. Any earlier failure leaves both dst and src as they were.
  hr = VariantClear(dst);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dst = result;
  return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANTARG* dst, const VARIANTARG* src, LCID, WORD flags, VARTYPE vt) {
  return VariantChangeType(dst, src, flags, vt);
}

// ---- COM runtime ---------------------------------------------------------------------------
namespace {

// Initialisation state of one thread. model has meaning only while count is above zero.
struct ThreadCom {
  int count = 0;
  DWORD model = 0;
};
thread_local ThreadCom t_com;

// Guards g_modules, which maps a module path to its dlopen handle. The map is allocated and never
// deleted, so it remains usable while static destructors run at exit.
std::mutex g_moduleLock;
std::map<std::string, void*>* g_modules = new std::map<std::string, void*>();

void TraceLoadError(const char* path, const char* error) {
  char line[1024];
  snprintf(line, sizeof line, "???# CoCreateInstance: cannot load %s: %s \n", path,
           error ? error : "?");
  OutputDebugStringA(line);
}

// Expands %NAME% from the environment (REG_EXPAND_SZ).
std::string ExpandEnvironment(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    std::string name = text.substr(open + 1, close - open - 1);
    // An empty name, as in "%%", and an unset variable both keep their original text, percent
    // signs included.
    const char* value = name.empty() ? nullptr : getenv(name.c_str());
    if (value) {
      out.append(value);
    } else {
      out.append(text, open, close - open + 1);
    }
    i = close + 1;
  }
  // Copies whatever follows the last complete pair. With A=x, "%A%/%B" becomes "x/%B", the
  // unpaired sign passing through unchanged.
  out.append(text, i, std::string::npos);
  return out;
}

bool ServerPath(REFCLSID clsid, std::string* path) {
  char guid[40];
  PlatGuidToStringA(clsid, guid, sizeof guid);
  std::string keyName = std::string("CLSID\\") + guid + "\\InprocServer32";
  HKEY key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  char data[4096];
  // One byte is held back so that the terminator below fits even when the value fills the buffer.
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  LSTATUS rc =
      RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(data), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  data[size] = '\0';
  // Registry text may or may not include its NUL in the size, so the string is cut at the first
  // NUL found.
  std::string text(data, strnlen(data, size));
  if (type == REG_EXPAND_SZ) text = ExpandEnvironment(text);
  if (text.empty()) return false;
  *path = text;
  return true;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  // Only the apartment bit distinguishes models; other coInit flags are ignored and cannot cause
  // RPC_E_CHANGED_MODE.
  DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (t_com.count > 0) {
    if (t_com.model != model) return RPC_E_CHANGED_MODE;
    // S_FALSE counts as a successful call and needs its own CoUninitialize, whereas
    // RPC_E_CHANGED_MODE leaves the count alone.
    ++t_com.count;
    return S_FALSE;
  }
  t_com.count = 1;
  t_com.model = model;
  return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize(void) {
  // Extra calls do nothing. Once the count reaches zero, the thread may initialise again with a
  // different model. Modules stay loaded.
  if (t_com.count > 0) --t_com.count;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  *ppv = nullptr;
  if (t_com.count == 0) return CO_E_NOTINITIALIZED;
  if (!(clsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::string path;
  if (!ServerPath(clsid, &path)) return REGDB_E_CLASSNOTREG;
  void* module = nullptr;
  {
    // The lock spans both lookup and insertion, so two threads asking for the same new path cannot
    // both load and record it. It is released before the module's own entry point runs.
    std::lock_guard<std::mutex> guard(g_moduleLock);
    auto it = g_modules->find(path);
    if (it != g_modules->end()) {
      module = it->second;
    } else {
      // Discards any older error, so the text traced below belongs to this dlopen.
      dlerror();
      module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module == nullptr) {
        TraceLoadError(path.c_str(), dlerror());
        // A failed load is not recorded, so a later call tries the path again.
        return CO_E_DLLNOTFOUND;
      }
      (*g_modules)[path] = module;  // never closed
    }
  }
  auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module, "DllGetClassObject"));
  if (getClassObject == nullptr) return CO_E_ERRORINDLL;
  return getClassObject(clsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid,
                         LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, clsContext, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, ppv);
  // The factory is needed only for this one creation, so its reference is dropped whether or not
  // CreateInstance succeeded. The new object carries its own reference in *ppv.
  factory->Release();
  return hr;
}
