// COM and OLE Automation: GUIDs, HRESULTs, BSTR, VARIANT, the interfaces an
// in-process server and its hosts use, COM initialisation and
// CoCreateInstance over the registry (platform/registry.h).
//
// Interfaces are abstract classes in COM slot order without a virtual
// destructor, so a C-style lpVtbl[n](this, ...) call reaches slot n.
#pragma once

#include <string>

#include "platform/win_types.h"

// ---- GUIDs -------------------------------------------------------------------
typedef struct _GUID {
  // The first three fields are numbers and Data4 is a byte sequence, which matters when converting
  // to text: numbers print most significant digit first, bytes in memory order.
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID;
// IID and CLSID are the same type as GUID, so the compiler does not catch an interface id passed
// where a class id belongs.
typedef GUID IID;
typedef GUID CLSID;
typedef CLSID* LPCLSID;
// References in C++, which are passed as addresses, matching the pointer a C caller hands over.
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// Compares field by field, so the answer depends on values alone.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
// Covers IID and CLSID as well, since they are aliases of GUID.
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// Being inline constexpr, these constants can sit in a header included by many sources and still
// be one object in the program.
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;
// In text form this is {00000000-0000-0000-C000-000000000046}. Several ids below share that tail
// and differ only in Data1.
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ITypeInfo = {
    0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IProvideClassInfo = {
    0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// The automation marshaller that dual interfaces name as their proxy.
inline constexpr CLSID CLSID_PSOAInterface = {
    0x00020424, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---- HRESULTs -------------------------------------------------------------------
typedef LONG SCODE;
// Success is the sign bit being clear, so S_FALSE also passes. Code that must tell the two apart
// has to compare with S_OK.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// Goes through uint32_t so that a constant with the top bit set turns into a negative HRESULT,
// which is what FAILED tests for.
#define MAKE_HRESULT_U(v) ((HRESULT)(uint32_t)(v))

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL MAKE_HRESULT_U(0x80004001u)
#define E_NOINTERFACE MAKE_HRESULT_U(0x80004002u)
#define E_POINTER MAKE_HRESULT_U(0x80004003u)
#define E_ABORT MAKE_HRESULT_U(0x80004004u)
#define E_FAIL MAKE_HRESULT_U(0x80004005u)
#define E_UNEXPECTED MAKE_HRESULT_U(0x8000FFFFu)
// The 0x8007 prefix wraps a Win32 error code in the low 16 bits: here 5, then 14 for memory and 87
// for a bad parameter.
#define E_ACCESSDENIED MAKE_HRESULT_U(0x80070005u)
#define E_OUTOFMEMORY MAKE_HRESULT_U(0x8007000Eu)
#define E_INVALIDARG MAKE_HRESULT_U(0x80070057u)

#define CLASS_E_NOAGGREGATION MAKE_HRESULT_U(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE MAKE_HRESULT_U(0x80040111u)
#define REGDB_E_READREGDB MAKE_HRESULT_U(0x80040150u)
#define REGDB_E_WRITEREGDB MAKE_HRESULT_U(0x80040151u)
#define REGDB_E_CLASSNOTREG MAKE_HRESULT_U(0x80040154u)
#define SELFREG_E_TYPELIB MAKE_HRESULT_U(0x80040200u)
#define SELFREG_E_CLASS MAKE_HRESULT_U(0x80040201u)
// Returned by CoGetClassObject when the calling thread has no CoInitialize count.
#define CO_E_NOTINITIALIZED MAKE_HRESULT_U(0x800401F0u)
#define CO_E_DLLNOTFOUND MAKE_HRESULT_U(0x800401F8u)
#define CO_E_ERRORINDLL MAKE_HRESULT_U(0x800401F9u)
#define RPC_E_CHANGED_MODE MAKE_HRESULT_U(0x80010106u)

#define DISP_E_UNKNOWNINTERFACE MAKE_HRESULT_U(0x80020001u)
#define DISP_E_MEMBERNOTFOUND MAKE_HRESULT_U(0x80020003u)
#define DISP_E_PARAMNOTFOUND MAKE_HRESULT_U(0x80020004u)
// Besides impossible type pairs, the conversions return this for text that is not a number, such
// as "12x" or an empty string.
#define DISP_E_TYPEMISMATCH MAKE_HRESULT_U(0x80020005u)
#define DISP_E_UNKNOWNNAME MAKE_HRESULT_U(0x80020006u)
#define DISP_E_NONAMEDARGS MAKE_HRESULT_U(0x80020007u)
#define DISP_E_BADVARTYPE MAKE_HRESULT_U(0x80020008u)
#define DISP_E_EXCEPTION MAKE_HRESULT_U(0x80020009u)
// Returned when a number is well formed but outside the target's range, such as 256 for VT_UI1,
// and for NaN or infinity.
#define DISP_E_OVERFLOW MAKE_HRESULT_U(0x8002000Au)
#define DISP_E_BADINDEX MAKE_HRESULT_U(0x8002000Bu)
#define DISP_E_BADPARAMCOUNT MAKE_HRESULT_U(0x8002000Eu)
#define DISP_E_PARAMNOTOPTIONAL MAKE_HRESULT_U(0x8002000Fu)
#define TYPE_E_ELEMENTNOTFOUND MAKE_HRESULT_U(0x8002802Bu)

// ---- Strings ---------------------------------------------------------------------
typedef char16_t OLECHAR;
// The same 16-bit type as OLECHAR, so the two mix freely. It is not wchar_t, which is 32 bits wide
// on Linux, so L"" literals do not fit; u"" literals do.
typedef char16_t WCHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
// Length-prefixed UTF-16: a u32 byte count precedes the characters, and a
// NUL follows them; the text may hold NULs of its own.
typedef OLECHAR* BSTR;

// The caller owns the result and frees it with SysFreeString. Null text gives null.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT chars);
// Copies bytes without converting them. To turn UTF-8 into a BSTR, use PlatBstrFromUtf8.
BSTR SysAllocStringByteLen(const char* bytes, UINT byteCount);
// Both calls return FALSE and keep the old string if the new one cannot be allocated. *bstr must
// hold null or a valid BSTR beforehand, because it is freed on success.
INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT chars);
void SysFreeString(BSTR bstr);
// In characters, while SysStringByteLen reports bytes: u"abc" gives 3 and 6. Both accept null and
// return 0.
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

#define CP_ACP 0
#define CP_UTF8 65001
// This flag belongs to MultiByteToWideChar and the next to WideCharToMultiByte. The values differ,
// so passing the wrong one leaves bad input replaced instead of reported.
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define ERROR_NO_UNICODE_TRANSLATION 1113L
// UTF-8 <-> UTF-16 (every code page is taken as UTF-8). A count of -1 includes
// the terminating NUL; a destination size of 0 asks for the size needed.
// Ill-formed input becomes U+FFFD unless the ERR flag is given.
INT MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, INT srcBytes, LPWSTR dst,
                        INT dstChars);
// defaultChar is ignored, and *usedDefaultChar, when given, is set to FALSE even if characters
// were replaced by U+FFFD.
INT WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, INT srcChars, LPSTR dst,
                        INT dstBytes, LPCSTR defaultChar, BOOL* usedDefaultChar);
// Conveniences over the two calls above (no Windows counterpart).
BSTR PlatBstrFromUtf8(const char* utf8);
// Takes an explicit length and keeps embedded NULs. Null text gives an empty string.
std::string PlatUtf16ToUtf8(const OLECHAR* text, size_t chars);
// A null BSTR has length 0 and so converts to an empty string, the same result as a BSTR of no
// characters.
inline std::string PlatBstrToUtf8(BSTR bstr) { return PlatUtf16ToUtf8(bstr, SysStringLen(bstr)); }
std::u16string PlatUtf8ToUtf16(const char* utf8, size_t bytes);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; buffers of at least 39 characters.
INT StringFromGUID2(REFGUID guid, LPOLESTR text, INT chars);
// Needs the full 38-character form with braces; hex digits may be in either case. Names are not
// looked up, so anything else gives E_INVALIDARG with *clsid unchanged.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
// Returns FALSE, writing nothing, when size is below 39.
BOOL PlatGuidToStringA(REFGUID guid, char* text, size_t size);
BOOL PlatGuidFromStringA(const char* text, GUID* guid);

// ---- VARIANT ---------------------------------------------------------------------
typedef WORD VARTYPE;
// 16 bits wide, unlike BOOL, so a pointer to one cannot stand in for a pointer to the other.
typedef SHORT VARIANT_BOOL;
typedef double DATE;
typedef DWORD LCID;
typedef LONG DISPID;
typedef DISPID MEMBERID;
typedef DWORD HREFTYPE;

// All bits set. Compare with VARIANT_FALSE rather than testing for 1, because true is -1 here.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_NEUTRAL 0x0000u
#define VARIANT_NOVALUEPROP 0x0001u

// The low values are types and the last entries are bit masks to be combined with them. VT_BYREF |
// VT_I4, for example, is 0x4003 and says the union holds a pointer to a LONG.
enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_PTR = 26,
  VT_USERDEFINED = 29,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  // Extracts the base type: 0x4003 & 0x0FFF is 3, VT_I4. Bits above the mask are modifiers.
  VT_TYPEMASK = 0x0FFF,
};

// Currency: a 64-bit integer scaled by 10000.
typedef union tagCY {
  // The halves overlay int64 with Lo first, which matches the low 32 bits on a little-endian
  // machine. Hi is signed because it carries the sign.
  struct {
    ULONG Lo;
    LONG Hi;
  } s;
  // 1.25 is stored as 12500, and -0.5 as -5000.
  LONGLONG int64;
} CY;

class IUnknown;
class IDispatch;

// vt at offset 0, the value at offset 8 (24 bytes on 64-bit, 16 on 32-bit).
typedef struct tagVARIANT {
  // Decides which union member is live and whether it is owned, so set it together with the value.
  // VariantClear acts on this tag alone.
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  // All members share one address. Writing a narrow member leaves the remaining bytes as they
  // were, so read back only the member that vt names.
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    // Shares its type with dblVal, which is why a date can be read as a number through that
    // member.
    DATE date;
    BSTR bstrVal;
    // Owned when vt is VT_UNKNOWN or VT_DISPATCH: the VARIANT holds one reference and VariantClear
    // gives it back.
    IUnknown* punkVal;
    IDispatch* pdispVal;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    FLOAT* pfltVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    CY* pcyVal;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    // Used with VT_BYREF | VT_VARIANT. VariantCopyInd follows it once and refuses a further
    // reference to a VARIANT behind it.
    struct tagVARIANT* pvarVal;
    // The untyped view of any VT_BYREF pointer. The storage belongs to someone else and has to
    // outlive this VARIANT.
    void* byref;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
    // Two pointers make this the widest member, so it fixes the size: 8 + 16 = 24 bytes on 64-bit
    // and 8 + 8 = 16 on 32-bit.
    struct {
      void* pvRecord;
      void* pRecInfo;
    } brecVal;
  };
} VARIANT, VARIANTARG;
typedef VARIANT* LPVARIANT;
typedef VARIANTARG* LPVARIANTARG;
// Modules built separately exchange VARIANTs by memory layout, so a shift in offset or size has to
// stop the build rather than corrupt arguments at run time.
static_assert(offsetof(VARIANT, llVal) == 8, "VARIANT value at 8");
static_assert(sizeof(VARIANT) == (sizeof(void*) == 8 ? 24 : 16), "VARIANT size");

// For storage with no value yet. Calling it on a VARIANT that owns a string or interface leaks it.
void VariantInit(VARIANTARG* v);
// Frees a BSTR and releases an interface it owns; never follows VT_BYREF.
HRESULT VariantClear(VARIANTARG* v);
// Copies strings and adds a reference to interfaces, but a VT_BYREF pointer is copied as it is.
// dst must be initialised, since its old value is cleared.
HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src);
// Like VariantCopy, but replaces a reference by the value it points to, so the result no longer
// depends on the caller's storage.
HRESULT VariantCopyInd(VARIANT* dst, const VARIANTARG* src);
// Targets VT_UI1, VT_I2, VT_I4, VT_INT, VT_I8 and VT_BSTR (and the source's
// own type). dst may be src. Integers are range-checked (DISP_E_OVERFLOW),
// floating values rounded half to even, VT_BOOL true is -1.
HRESULT VariantChangeType(VARIANTARG* dst, const VARIANTARG* src, WORD flags, VARTYPE vt);
// lcid has no effect: text is parsed and printed the same way for every locale.
HRESULT VariantChangeTypeEx(VARIANTARG* dst, const VARIANTARG* src, LCID lcid, WORD flags,
                            VARTYPE vt);

// ---- Dispatch records ------------------------------------------------------------
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
// Names the new value in a property put, where it travels as a named argument.
#define DISPID_PROPERTYPUT (-3)
#define MEMBERID_NIL DISPID_UNKNOWN

// Bits that may be combined: a caller unable to tell a method from a property read passes 0x1 |
// 0x2.
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

typedef struct tagDISPPARAMS {
  VARIANTARG* rgvarg;  // arguments in reverse order: the last parameter first
  // Ids for the first cNamedArgs entries of rgvarg; the remaining entries are positional. cArgs
  // counts both kinds.
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

// Filled in by a failing Invoke that returns DISP_E_EXCEPTION. The caller then owns the three
// strings and frees them.
typedef struct tagEXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  // When set, the caller invokes it to have the remaining fields filled in before reading them.
  HRESULT (*pfnDeferredFillIn)(struct tagEXCEPINFO*);
  SCODE scode;
} EXCEPINFO;

// ---- Type information records -----------------------------------------------------
enum TYPEKIND {
  TKIND_ENUM = 0,
  TKIND_RECORD,
  TKIND_MODULE,
  TKIND_INTERFACE,
  TKIND_DISPATCH,
  TKIND_COCLASS,
  TKIND_ALIAS,
  TKIND_UNION,
  TKIND_MAX
};
enum FUNCKIND { FUNC_VIRTUAL = 0, FUNC_PUREVIRTUAL, FUNC_NONVIRTUAL, FUNC_STATIC, FUNC_DISPATCH };
// The values equal the DISPATCH_ flags above, so an invoke kind can be tested directly against
// wFlags.
enum INVOKEKIND {
  INVOKE_FUNC = 1,
  INVOKE_PROPERTYGET = 2,
  INVOKE_PROPERTYPUT = 4,
  INVOKE_PROPERTYPUTREF = 8
};
enum CALLCONV { CC_FASTCALL = 0, CC_CDECL = 1, CC_PASCAL, CC_MACPASCAL, CC_STDCALL, CC_MAX };

#define PARAMFLAG_NONE 0x00
#define PARAMFLAG_FIN 0x01
#define PARAMFLAG_FOUT 0x02
#define TYPEFLAG_FCANCREATE 0x02
#define TYPEFLAG_FDUAL 0x40
#define TYPEFLAG_FDISPATCHABLE 0x1000
#define IMPLTYPEFLAG_FDEFAULT 0x1

// A recursive type description in which vt selects the union member. A BSTR* parameter is VT_PTR
// with lptdesc leading to a second TYPEDESC whose vt is VT_BSTR; VT_USERDEFINED uses hreftype,
// which GetRefTypeInfo resolves.
typedef struct tagTYPEDESC {
  union {
    struct tagTYPEDESC* lptdesc;  // VT_PTR: the pointed-to type
    void* lpadesc;
    HREFTYPE hreftype;
  };
  VARTYPE vt;
} TYPEDESC;

typedef struct tagIDLDESC {
  ULONG_PTR dwReserved;
  USHORT wIDLFlags;
} IDLDESC;

typedef struct tagPARAMDESC {
  void* pparamdescex;
  USHORT wParamFlags;
} PARAMDESC;

typedef struct tagELEMDESC {
  TYPEDESC tdesc;
  PARAMDESC paramdesc;
} ELEMDESC;

typedef struct tagTYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  // The three counts bound the indexes given to GetFuncDesc, GetVarDesc and GetRefTypeOfImplType,
  // each running from 0 to the count minus 1.
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
} TYPEATTR;

typedef struct tagFUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  // An array of cParams entries in declaration order, the reverse of rgvarg in DISPPARAMS.
  ELEMDESC* lprgelemdescParam;
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  SHORT cParamsOpt;
  // Byte offset into the virtual table, not a slot number: slot 7 is 56 with 8-byte pointers.
  SHORT oVft;
  SHORT cScodes;
  ELEMDESC elemdescFunc;
  WORD wFuncFlags;
} FUNCDESC;

// Declared but not defined, which is enough for the pointers in ITypeInfo's signatures and keeps
// those slots in place.
struct tagVARDESC;
typedef struct tagVARDESC VARDESC;
class ITypeComp;
class ITypeLib;

// ---- Interfaces --------------------------------------------------------------------
class IUnknown {
 public:
  // Slots 0 to 2 of every interface here. On success the returned pointer carries a reference that
  // the caller must release.
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

class ITypeInfo : public IUnknown {
 public:
  // The structure belongs to the type info and goes back through ReleaseTypeAttr. GetFuncDesc and
  // GetVarDesc pair with their own release calls in the same way.
  virtual HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
  virtual HRESULT GetTypeComp(ITypeComp** ppTComp) = 0;
  virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) = 0;
  virtual HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) = 0;
  virtual HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) = 0;
  virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) = 0;
  virtual HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) = 0;
  virtual HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;
  // Calls the member on pvInstance, which must be a pointer to the interface this type info
  // describes. An IDispatch implementation can forward its own Invoke here.
  virtual HRESULT Invoke(void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
  virtual HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                   DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
  virtual HRESULT GetDllEntry(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName,
                              BSTR* pBstrName, WORD* pwOrdinal) = 0;
  virtual HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT AddressOfMember(MEMBERID memid, INVOKEKIND invKind, void** ppv) = 0;
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObj) = 0;
  virtual HRESULT GetMops(MEMBERID memid, BSTR* pBstrMops) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) = 0;
  // Returns void, unlike the methods before it, so there is no status to check.
  virtual void ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
  virtual void ReleaseFuncDesc(FUNCDESC* pFuncDesc) = 0;
  virtual void ReleaseVarDesc(VARDESC* pVarDesc) = 0;
};

class IDispatch : public IUnknown {
 public:
  // First slot after IUnknown, number 3. Reordering, inserting or overloading methods in these
  // classes would shift the slots that binary callers use.
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  // Translates a member name, and optionally its parameter names, to the ids that Invoke takes.
  // Ids can be kept and reused to skip the lookup.
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                DISPID* rgDispId) = 0;
  // Slot 6. pDispParams holds the arguments last first, and *puArgErr can report the index of a
  // bad one in that same reversed order.
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                         DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                         UINT* puArgErr) = 0;
};

class IClassFactory : public IUnknown {
 public:
  // Slot 3, the call CoCreateInstance makes. A non-null pUnkOuter asks for aggregation, which a
  // class may refuse with CLASS_E_NOAGGREGATION.
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT LockServer(BOOL fLock) = 0;
};

class IProvideClassInfo : public IUnknown {
 public:
  virtual HRESULT GetClassInfo(ITypeInfo** ppTI) = 0;
};

// ---- COM runtime ---------------------------------------------------------------------
#define COINIT_MULTITHREADED 0x0u
// The one bit of coInit that CoInitializeEx looks at; multithreaded is simply its absence.
#define COINIT_APARTMENTTHREADED 0x2u
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
// Contains the CLSCTX_INPROC_SERVER bit, so it works with CoGetClassObject, which returns
// REGDB_E_CLASSNOTREG for any context lacking that bit.
#define CLSCTX_ALL 0x17u

// A per-thread count: the first call answers S_OK, later ones S_FALSE, and a
// different threading model RPC_E_CHANGED_MODE.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
// Balances one call that returned S_OK or S_FALSE, on the same thread. Do not pair it with a call
// that failed with RPC_E_CHANGED_MODE, or it would undo someone else's initialisation.
void CoUninitialize(void);

// Signature of the DllGetClassObject export. It must match exactly, because the dlsym result is
// cast to it unchecked.
typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID clsid, REFIID riid, LPVOID* ppv);
typedef HRESULT (*LPFNCANUNLOADNOW)(void);

// HKCR\CLSID\{clsid}\InprocServer32 names the module; it is loaded with
// dlopen and asked through DllGetClassObject. A loaded module is never
// unloaded: its threads may outlive every object. Errors:
// REGDB_E_CLASSNOTREG (not registered), CO_E_DLLNOTFOUND (not loadable; the
// dlerror text goes to the debug output), CO_E_ERRORINDLL (no entry point).
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID serverInfo, REFIID riid,
                         LPVOID* ppv);
// Fetches the class factory, creates one object and releases the factory. *ppv is null on any
// failure before creation. To make many objects, hold the factory from CoGetClassObject instead
// and skip the repeated registry lookup.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid,
                         LPVOID* ppv);
