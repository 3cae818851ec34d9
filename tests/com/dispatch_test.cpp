// IDispatch of the component: the Invoke checks and their order, argument
// coercion, name lookup, the method table against the interface's vtable,
// and the late-bound and C-style calls of the two methods that work alone.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "com/method_table.h"
#include "platform/ole.h"
#include "support/trace.h"
#include "tests/com/com_test_util.h"
#include "tests/support/trace_capture.h"
#include "zul_com.h"

namespace {

// Holds everything constant except the DISPID, the arguments, the result and the error index. The
// value returned is either a DISP_E_ code from Invoke's checks or the called method's own return
// value passed through as an HRESULT, which is why many cases expect a plain 1 or 0.
HRESULT InvokeWith(IIZUL_COM* obj, DISPID id, DISPPARAMS* params, VARIANT* result = nullptr,
                   UINT* argErr = nullptr) {
  return obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params, result, nullptr,
                     argErr);
}

// Each test gets its own object, and TearDown gives back the reference from SetUp. The trace flag
// is a global that outlives the object, so it is set to 1 on both sides of a test; otherwise a
// test that switches tracing off would change the starting state of the next one.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    m_obj = NewZulObject();
    ASSERT_NE(m_obj, nullptr);
    g_bDebugTrace = 1;
  }
  void TearDown() override {
    m_obj->Release();
    g_bDebugTrace = 1;
  }
  IIZUL_COM* m_obj = nullptr;
};

// ---- Invoke's checks ---------------------------------------------------------------

TEST_F(Dispatch, ChecksTable) {
  // Read together, the rows fix the order of the checks: total argument count, named arguments,
  // DISPID, the method's own parameter count, then a null rgvarg. For example, DISPID 99 with 11
  // arguments fails on the count, DISPID 0 with a named argument fails on the name, and DISPID 23
  // with a null rgvarg fails on the member.
  struct Case {
    const char* what;
    DISPID dispid;
    UINT cArgs;
    // Nulls the pointer but leaves cArgs as given, so pointer and count can disagree. That is an
    // error only when the count is above 0: DISPID 6 with no arguments still runs.
    bool nullArgs;
    // Passed as rgdispidNamedArgs. A single DISPID_PROPERTYPUT (-3) is the one list that gets
    // through; two of them are refused for their number even when the list pointer is null.
    std::vector<DISPID> named;
    bool nullNamed;
    HRESULT expected;
  } cases[] = {
      {"DISPID 0", 0, 0, false, {}, false, DISP_E_MEMBERNOTFOUND},
      {"DISPID 23", 23, 0, false, {}, false, DISP_E_MEMBERNOTFOUND},
      {"DISPID -1", -1, 1, false, {}, false, DISP_E_MEMBERNOTFOUND},
      {"11 arguments to DISPID 11", 11, 11, false, {}, false, DISP_E_BADPARAMCOUNT},
      {"11 arguments before the member check", 99, 11, false, {}, false, DISP_E_BADPARAMCOUNT},
      {"ZUL_Run with 2", 4, 2, false, {}, false, DISP_E_BADPARAMCOUNT},
      {"ZUL_DebugTrace with 0", 12, 0, false, {}, false, DISP_E_BADPARAMCOUNT},
      {"named argument 5", 12, 1, false, {5}, false, DISP_E_NONAMEDARGS},
      {"named DISPID_VALUE", 12, 1, false, {DISPID_VALUE}, false, DISP_E_NONAMEDARGS},
      {"two PROPERTYPUTs", 12, 1, false, {-3, -3}, false, DISP_E_NONAMEDARGS},
      {"one PROPERTYPUT accepted", 12, 1, false, {DISPID_PROPERTYPUT}, false, 1},
      {"named check before the member check", 0, 0, false, {7}, false, DISP_E_NONAMEDARGS},
      {"plain call", 12, 1, false, {}, false, 1},
      {"a method without parameters", 6, 0, false, {}, false, 0},
      {"null rgvarg with arguments", 12, 1, true, {}, false, E_INVALIDARG},
      {"null rgvarg, no arguments", 6, 0, true, {}, false, 0},
      {"null rgvarg after the member check", 23, 1, true, {}, false, DISP_E_MEMBERNOTFOUND},
      {"null rgvarg after the count check", 4, 2, true, {}, false, DISP_E_BADPARAMCOUNT},
      {"null named list", 12, 1, false, {DISPID_PROPERTYPUT}, true, E_INVALIDARG},
      {"null named list of two", 12, 1, false, {-3, -3}, true, DISP_E_NONAMEDARGS},
  };
  // Not const, because DISPPARAMS takes a non-const DISPID pointer from c.named.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // VT_UI1 is already the type ZUL_DebugTrace takes, so no row can fail on coercion, and the
    // rows that reach that method switch tracing on and return 1.
    std::vector<VARIANT> args(c.cArgs, VarUI1(1));
    DISPPARAMS params = {c.nullArgs ? nullptr : args.data(), c.nullNamed ? nullptr : c.named.data(),
                         c.cArgs, static_cast<UINT>(c.named.size())};
    VARIANT result = VarI4(12345);  // whatever the caller left there
    EXPECT_EQ(InvokeWith(m_obj, c.dispid, &params, &result), c.expected);
    // 10 is the longest parameter list in the interface, that of ZUL_ResizeImage. Up to that count
    // the result is emptied even when a later check fails, so DISPID 0 still leaves VT_EMPTY; with
    // 11 arguments the caller's 12345 stays in place.
    if (c.cArgs <= 10) {
      EXPECT_EQ(result.vt, VT_EMPTY) << "initialised once the count passed";
    } else {
      EXPECT_EQ(result.vt, VT_I4) << "the count check comes first";
    }
  }
  EXPECT_EQ(InvokeWith(m_obj, 12, nullptr), DISP_E_BADVARTYPE);
  EXPECT_EQ(InvokeWith(m_obj, 0, nullptr), DISP_E_BADVARTYPE) << "before the member check";
}

// ---- Coercion ------------------------------------------------------------------------

TEST_F(Dispatch, DebugTraceFromTextSwitchesTracing) {
  TraceCapture capture;
  // The rows depend on their order, since a failed call must leave the flag as the row before set
  // it. "a" follows " 0 " and so expects 0, while "256" and "-1" follow "2.5" and expect 1. Moving
  // a row means working out traceAfter again.
  struct Case {
    const char* text;
    HRESULT hr;
    uint32_t traceAfter;
  } cases[] = {
      {"0", 1, 0},
      {"1", 1, 1},
      {" 0 ", 1, 0},
      {"a", DISP_E_TYPEMISMATCH, 0},
      {"2.5", 1, 1},  // rounds to 2: any value other than 0 is on
      {"256", DISP_E_TYPEMISMATCH, 1},
      {"-1", DISP_E_TYPEMISMATCH, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    VARIANT arg = VarStr(c.text);
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    // A marker that is no valid index for one argument, so an unwanted write on success shows up.
    // On failure the only argument has index 0.
    UINT argErr = 77;
    EXPECT_EQ(InvokeWith(m_obj, 12, &params, nullptr, &argErr), c.hr);
    if (c.hr == DISP_E_TYPEMISMATCH) {
      EXPECT_EQ(argErr, 0u);
    } else {
      EXPECT_EQ(argErr, 77u) << "untouched on success";
    }
    EXPECT_EQ(g_bDebugTrace.load(), c.traceAfter);
    // Drops whatever was captured during the call, so that the comparison below sees the probe
    // alone.
    capture.Clear();
    TracePrintf("probe \n");
    EXPECT_EQ(capture.Text(), c.traceAfter ? "probe \n" : "");
    // The test still owns the BSTR after Invoke, whether the call succeeded or not.
    VariantClear(&arg);
  }
}

// The error index is a position in rgvarg, which holds the parameters in reverse. With 4
// parameters, parameter p sits at 3 - p: a bad second parameter (p = 1) is args[2] and is reported
// as 2, a bad last one (p = 3) as 0.
TEST_F(Dispatch, BadArgumentIndexCountsFromTheLastParameter) {
  LoginProps props{};
  LONG channel = 1;
  struct Case {
    int badParam;  // 0 = the first parameter
    UINT argErr;
  } cases[] = {{0, 3}, {1, 2}, {3, 0}};
  for (const auto& c : cases) {
    // Rebuilt on each pass so that exactly one argument is bad at a time. Reversed, the list reads
    // channel, props, null, null in parameter order.
    VARIANT args[4] = {VarAddr(nullptr), VarAddr(nullptr), VarAddr(&props), VarAddr(&channel)};
    VARIANT bad = VarStr("x");
    args[3 - c.badParam] = bad;
    DISPPARAMS params = {args, nullptr, 4, 0};
    UINT argErr = 99;
    EXPECT_EQ(InvokeWith(m_obj, 2, &params, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, c.argErr);
    // `bad` and the args element hold the same BSTR pointer, so it is cleared through one of them
    // only; clearing both would free the string twice.
    VariantClear(&bad);
  }
  // Without puArgErr the failure is reported all the same.
  VARIANT arg = VarStr("x");
  DISPPARAMS params = {&arg, nullptr, 1, 0};
  EXPECT_EQ(InvokeWith(m_obj, 12, &params), DISP_E_TYPEMISMATCH);
  VariantClear(&arg);
}

TEST_F(Dispatch, ByrefVariantIsFollowedOnceAndCallerArgumentsStay) {
  VARIANT inner = VarStr("1");
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &inner;
  // These are bitwise copies for the comparisons below. They share the string pointer with the
  // originals and must not be cleared themselves.
  const VARIANT innerBefore = inner;
  const VARIANT refBefore = ref;
  // SetUp left the flag at 1, so it has to be 0 here for the change to 1 to prove that the inner
  // "1" reached the method.
  g_bDebugTrace = 0;
  DISPPARAMS params = {&ref, nullptr, 1, 0};
  EXPECT_EQ(InvokeWith(m_obj, 12, &params), 1);
  EXPECT_EQ(g_bDebugTrace.load(), 1u);
  EXPECT_EQ(memcmp(&ref, &refBefore, sizeof ref), 0);
  EXPECT_EQ(memcmp(&inner, &innerBefore, sizeof inner), 0) << "still the caller's BSTR";
  EXPECT_EQ(PlatBstrToUtf8(inner.bstrVal), "1");

  VARIANT twice;
  VariantInit(&twice);
  twice.vt = VT_BYREF | VT_VARIANT;
  // After one step the value is still a VT_BYREF | VT_VARIANT, and that does not convert to the
  // byte the method takes.
  twice.pvarVal = &ref;
  params.rgvarg = &twice;
  UINT argErr = 5;
  EXPECT_EQ(InvokeWith(m_obj, 12, &params, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);

  VARIANT dangling;
  VariantInit(&dangling);
  dangling.vt = VT_BYREF | VT_VARIANT;
  params.rgvarg = &dangling;
  EXPECT_EQ(InvokeWith(m_obj, 12, &params), DISP_E_TYPEMISMATCH);

  // Plain BSTR arguments are converted into copies too.
  VARIANT direct = VarStr("0");
  const VARIANT directBefore = direct;
  params.rgvarg = &direct;
  // The 1 is the method's return value and not the new trace state, which this "0" turns off.
  EXPECT_EQ(InvokeWith(m_obj, 12, &params), 1);
  EXPECT_EQ(memcmp(&direct, &directBefore, sizeof direct), 0);
  EXPECT_EQ(PlatBstrToUtf8(direct.bstrVal), "0");
  // Only `direct` and `inner` own strings. `ref` and `twice` just point at other variants, so they
  // need no clearing.
  VariantClear(&direct);
  VariantClear(&inner);
}

// ---- ZUL_LoginInit through every path ----------------------------------------------

bool LooksInitialised(const LoginProps& p) {
  // The tests fill the record with 0xAA or 0x55 before the call. None of these values, including
  // the 0 in bReturnError, can be left over from such a fill, so each comparison shows that its
  // field was really written.
  return p.wWebPort == 80 && p.wWebServer == -2 && p.dwFrameRate == 30 && p.bQualityCode == 1 &&
         p.bResolutionCode == 2 && p.bColorFormat == 1 && p.bReturnError == 0;
}

TEST_F(Dispatch, LoginInitThroughInvokeWithEitherAddressForm) {
  LoginProps props;
  memset(&props, 0xAA, sizeof props);
  // Arguments are in reverse: the record address, which is the second parameter, comes first and
  // the channel last.
  VARIANT args[2] = {VarI8(reinterpret_cast<intptr_t>(&props)), VarUI1(1)};
  DISPPARAMS params = {args, nullptr, 2, 0};
  VARIANT result = VarI4(9);
  EXPECT_EQ(InvokeWith(m_obj, 3, &params, &result), 1);
  // The method's 1 comes back as Invoke's HRESULT. The result variant is only emptied and does not
  // carry it.
  EXPECT_EQ(result.vt, VT_EMPTY);
  EXPECT_TRUE(LooksInitialised(props));

  // A 32-bit address arrives as VT_I4 and is widened.
  void* low = mmap(nullptr, sizeof(LoginProps), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(low, MAP_FAILED);
  // The address must fit in a positive LONG. From 2^31 upwards the cast would give a negative
  // number, and widening it with its sign would produce a different address.
  ASSERT_LT(reinterpret_cast<uintptr_t>(low), uintptr_t(1) << 31);
  memset(low, 0xAA, sizeof(LoginProps));
  args[0] = VarI4(static_cast<LONG>(reinterpret_cast<intptr_t>(low)));
  // The earlier call emptied the result, so it needs a non-empty value again for the next check to
  // mean something.
  result = VarI4(9);
  EXPECT_EQ(InvokeWith(m_obj, 3, &params, &result), 1);
  EXPECT_EQ(result.vt, VT_EMPTY);
  EXPECT_TRUE(LooksInitialised(*static_cast<LoginProps*>(low)));
  munmap(low, sizeof(LoginProps));

  // Record address 0: nothing is written and the answer is 0.
  args[0] = VarI8(0);
  EXPECT_EQ(InvokeWith(m_obj, 3, &params, &result), 0);
}

// The C form of a call: lpVtbl[7 + dispid - 1](this, ...).
TEST_F(Dispatch, CStyleVtableSlotsHaveTheSameEffects) {
  // The object's first pointer is its vtable. Slots 0 to 2 belong to IUnknown and 3 to 6 to
  // IDispatch, so the method with DISPID 1 is in slot 7. Reordering or inserting virtual methods
  // in the interface breaks callers that use these numbers.
  void** vtbl = *reinterpret_cast<void***>(m_obj);
  using LoginInitFn = HRESULT (*)(void*, BYTE, intptr_t);
  using DebugTraceFn = HRESULT (*)(void*, BYTE);
  auto loginInit = reinterpret_cast<LoginInitFn>(vtbl[7 + 3 - 1]);
  auto debugTrace = reinterpret_cast<DebugTraceFn>(vtbl[7 + 12 - 1]);
  static_assert(7 + 3 - 1 == 9 && 7 + 12 - 1 == 18, "slots 9 and 18");

  LoginProps viaC, viaVtable;
  // The two records start with different bytes, so the memcmp below succeeds only if ZUL_LoginInit
  // sets every byte of the record, not just the fields with non-zero defaults.
  memset(&viaC, 0xAA, sizeof viaC);
  memset(&viaVtable, 0x55, sizeof viaVtable);
  EXPECT_EQ(loginInit(m_obj, 4, reinterpret_cast<intptr_t>(&viaC)), 1);
  EXPECT_EQ(m_obj->ZUL_LoginInit(4, reinterpret_cast<intptr_t>(&viaVtable)), 1);
  EXPECT_EQ(memcmp(&viaC, &viaVtable, sizeof viaC), 0);
  EXPECT_TRUE(LooksInitialised(viaC));

  EXPECT_EQ(debugTrace(m_obj, 0), 1);
  EXPECT_EQ(g_bDebugTrace.load(), 0u);
  // Any non-zero byte is stored as 1: passing 7 leaves the flag at 1.
  EXPECT_EQ(debugTrace(m_obj, 7), 1);
  EXPECT_EQ(g_bDebugTrace.load(), 1u);
}

// ---- GetIDsOfNames --------------------------------------------------------------------

std::vector<BSTR> Names(std::initializer_list<const char*> texts) {
  std::vector<BSTR> out;
  for (const char* t : texts) out.push_back(t ? PlatBstrFromUtf8(t) : nullptr);
  return out;
}

void FreeNames(std::vector<BSTR>& names) {
  // SysFreeString accepts null, so lists with a null entry need no special case.
  for (BSTR b : names) SysFreeString(b);
}

TEST_F(Dispatch, GetIDsOfNamesTable) {
  // Matching ignores case but needs the whole name: "ZUL_Ru" finds nothing, and "ZUL_Request" and
  // "ZUL_Request_" give 18 and 19. One unknown name fails the call, yet the names that were found
  // keep their DISPIDs, as in {3, DISPID_UNKNOWN}.
  struct Case {
    std::initializer_list<const char*> names;
    HRESULT hr;
    std::vector<DISPID> ids;
  } cases[] = {
      {{"zul_run"}, S_OK, {4}},
      {{"ZUL_RUN"}, S_OK, {4}},
      {{"ZUL_Initial"}, S_OK, {1}},
      {{"zul_nettestrun"}, S_OK, {22}},
      {{"ZUL_Request_"}, S_OK, {19}},
      {{"ZUL_Request"}, S_OK, {18}},
      {{"ZUL_Ru"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      {{"nothing"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      {{""}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      {{nullptr}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      // Every name is a method name; parameter names are not mapped.
      {{"ZUL_LoginInit", "bChannelNo"}, DISP_E_UNKNOWNNAME, {3, DISPID_UNKNOWN}},
      {{"ZUL_Stop", "zul_exit"}, S_OK, {5, 6}},
  };
  for (auto& c : cases) {
    std::vector<BSTR> names = Names(c.names);
    // 1234 is neither a DISPID of the interface nor DISPID_UNKNOWN, so an entry that the call
    // leaves unwritten makes the comparison fail.
    std::vector<DISPID> ids(names.size(), 1234);
    EXPECT_EQ(m_obj->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()),
                                   LOCALE_USER_DEFAULT, ids.data()),
              c.hr);
    EXPECT_EQ(ids, c.ids);
    FreeNames(names);
  }
  EXPECT_EQ(m_obj->GetIDsOfNames(IID_NULL, nullptr, 0, LOCALE_USER_DEFAULT, nullptr), S_OK)
      << "zero names";
}

// ---- The method table against the vtable -------------------------------------------------

// Records which vtable method ran and with which values.
class CRecorder final : public IIZUL_COM {
 public:
  std::string method;
  // Values are widened to intptr_t after arriving in the parameter's own type, so one list can
  // hold bytes, shorts, longs and addresses and still show a wrongly converted value.
  std::vector<intptr_t> args;

  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The recorder lives on the test's stack, so references are not counted and Release never
  // deletes it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

// Returns 100 plus the number of arguments, so ZUL_Login gives 104 and ZUL_Exit gives 100. The
// test can thus tell that the method's own result came through, since no DISP_E_ code falls in
// that range.
#define ZUL_RECORD(name, ...)                \
  method = #name;                            \
  args = std::vector<intptr_t>{__VA_ARGS__}; \
  return static_cast<HRESULT>(100 + static_cast<int>(args.size()));

  // The layout is misleading from here on: the HRESULT at the end of a line is the return type of
  // the method that starts on the next one.
  HRESULT ZUL_Initial(intptr_t a) override{ZUL_RECORD(ZUL_Initial, a)} HRESULT
      ZUL_Login(intptr_t a, intptr_t b, intptr_t c,
                intptr_t d) override{ZUL_RECORD(ZUL_Login, a, b, c, d)} HRESULT
      ZUL_LoginInit(BYTE a, intptr_t b) override{ZUL_RECORD(ZUL_LoginInit, a, b)} HRESULT
      ZUL_Run(BYTE a) override{ZUL_RECORD(ZUL_Run, a)} HRESULT
      ZUL_Stop(BYTE a) override{ZUL_RECORD(ZUL_Stop, a)} HRESULT
      ZUL_Exit() override{ZUL_RECORD(ZUL_Exit)} HRESULT
      ZUL_AVControl(BYTE a, BYTE b) override{ZUL_RECORD(ZUL_AVControl, a, b)} HRESULT
      ZUL_ExtraControl(BYTE a, LONG b, LONG c, LONG d,
                       LONG e) override{ZUL_RECORD(ZUL_ExtraControl, a, b, c, d, e)} HRESULT
      ZUL_SetDeviceCommand(BYTE a,
                           intptr_t b) override{ZUL_RECORD(ZUL_SetDeviceCommand, a, b)} HRESULT
      ZUL_SearchBroadcast(LONG a, LONG b, LONG c,
                          LONG d) override{ZUL_RECORD(ZUL_SearchBroadcast, a, b, c, d)} HRESULT
      ZUL_ResizeImage(BYTE a, BYTE b, intptr_t c, SHORT d, SHORT e, intptr_t f, SHORT g, SHORT h,
                      LONG i, LONG j) override{
          ZUL_RECORD(ZUL_ResizeImage, a, b, c, d, e, f, g, h, i, j)} HRESULT
      ZUL_DebugTrace(BYTE a) override{ZUL_RECORD(ZUL_DebugTrace, a)} HRESULT
      ZUL_RemoCtrlDev(BYTE a, intptr_t b) override{ZUL_RECORD(ZUL_RemoCtrlDev, a, b)} HRESULT
      ZUL_GetSysCap(BYTE a, LONG b, LONG c,
                    intptr_t d) override{ZUL_RECORD(ZUL_GetSysCap, a, b, c, d)} HRESULT
      ZUL_SetSysCap(BYTE a, LONG b, LONG c,
                    intptr_t d) override{ZUL_RECORD(ZUL_SetSysCap, a, b, c, d)} HRESULT
      ZUL_UpgradeFwRun(intptr_t a) override{ZUL_RECORD(ZUL_UpgradeFwRun, a)} HRESULT
      ZUL_UpgradeFwStop() override{ZUL_RECORD(ZUL_UpgradeFwStop)} HRESULT
      ZUL_Request(BYTE a, intptr_t b, intptr_t c, intptr_t d,
                  intptr_t e) override{ZUL_RECORD(ZUL_Request, a, b, c, d, e)} HRESULT
      ZUL_Request_(BYTE a, intptr_t b, intptr_t c, intptr_t d,
                   intptr_t e) override{ZUL_RECORD(ZUL_Request_, a, b, c, d, e)} HRESULT
      ZUL_ConvertYUVtoBGR(BYTE a, BYTE* b, BYTE* c, INT d, INT e) override{
          ZUL_RECORD(ZUL_ConvertYUVtoBGR, a, reinterpret_cast<intptr_t>(b),
                     reinterpret_cast<intptr_t>(c), d, e)} HRESULT
      ZUL_GetNATSyncInfo(intptr_t a, LONG b, intptr_t c) override{
          ZUL_RECORD(ZUL_GetNATSyncInfo, a, b, c)} HRESULT ZUL_NetTestRun(intptr_t a) override {
    ZUL_RECORD(ZUL_NetTestRun, a)
  }
#undef ZUL_RECORD
};

// The interface as the type library describes it: 'B' UI1, 'S' I2, 'L' I4,
// 'N' INT, 'A' an address, 'P' a pointer to UI1.
struct Expected {
  const char* name;
  // One letter per parameter, in declaration order. Its length serves as the parameter count and
  // must equal the size of params.
  const char* types;
  std::vector<const char*> params;
};

// The position carries meaning: entry i describes the method with DISPID i + 1, and both the
// dispatch test and the type information test index it that way. A new method must go in at the
// place of its DISPID.
const Expected kInterface[kZulMethodCount] = {
    {"ZUL_Initial", "A", {"pZul_syscb_props"}},
    {"ZUL_Login", "AAAA", {"pParam1", "pParam2", "pParam3", "pParam4"}},
    {"ZUL_LoginInit", "BA", {"bChannelNo", "pZul_login_props"}},
    {"ZUL_Run", "B", {"bChannelNo"}},
    {"ZUL_Stop", "B", {"bChannelNo"}},
    {"ZUL_Exit", "", {}},
    {"ZUL_AVControl", "BB", {"bChannelNo", "bControlStatus"}},
    {"ZUL_ExtraControl", "BLLLL", {"bChannelNo", "pParam1", "pParam2", "pParam3", "pParam4"}},
    {"ZUL_SetDeviceCommand", "BA", {"bChannelNo", "pDeviceCommand"}},
    {"ZUL_SearchBroadcast", "LLLL", {"dwParam1", "dwParam2", "dwParam3", "dwParam4"}},
    {"ZUL_ResizeImage",
     "BBASSASSLL",
     {"bColor", "bLevel", "pInBuff", "wImageWidth", "wImageHeight", "pOutBuff", "wScaleWidth",
      "wScaleHeight", "dwSrcLineStep", "dwDstLineStep"}},
    {"ZUL_DebugTrace", "B", {"bPowerOnFlag"}},
    {"ZUL_RemoCtrlDev", "BA", {"bChannelNo", "pZul_ctrl_dev"}},
    {"ZUL_GetSysCap", "BLLA", {"bChannelNo", "dwType", "dwParam", "pParam"}},
    {"ZUL_SetSysCap", "BLLA", {"bChannelNo", "dwType", "dwParam", "pParam"}},
    {"ZUL_UpgradeFwRun", "A", {"pZul_fw_props"}},
    {"ZUL_UpgradeFwStop", "", {}},
    {"ZUL_Request", "BAAAA", {"bChannelNo", "dwParam1", "dwParam2", "dwParam3", "dwParam4"}},
    {"ZUL_Request_", "BAAAA", {"bChannelNo", "dwParam1", "dwParam2", "dwParam3", "dwParam4"}},
    {"ZUL_ConvertYUVtoBGR", "BPPNN", {"bColor", "pInBuff", "pOutBuff", "nWidth", "nHeight"}},
    {"ZUL_GetNATSyncInfo", "ALA", {"pServerName", "lServerPort", "pNatPort"}},
    {"ZUL_NetTestRun", "A", {"pCGIPath"}},
};

TEST(MethodTable, EveryDispidCallsItsVtableMethodWithArgumentsInOrder) {
  static BYTE bytes[16];
  for (int d = 1; d <= kZulMethodCount; ++d) {
    const Expected& e = kInterface[d - 1];
    SCOPED_TRACE(e.name);
    size_t n = strlen(e.types);
    // Parameter p gets the value p + 1 (a pointer into `bytes` for 'P'),
    // stored in rgvarg in reverse order.
    std::vector<VARIANT> rgvarg(n);
    // Each parameter gets a different value, so two swapped arguments cannot go unnoticed.
    std::vector<intptr_t> want(n);
    for (size_t p = 0; p < n; ++p) {
      // Parameter p goes to index n - 1 - p. For ZUL_GetSysCap, n is 4, so bChannelNo (p = 0)
      // lands in rgvarg[3] and pParam (p = 3) in rgvarg[0].
      VARIANT& v = rgvarg[n - 1 - p];
      want[p] = static_cast<intptr_t>(p + 1);
      switch (e.types[p]) {
        case 'B':
          v = VarUI1(static_cast<BYTE>(p + 1));
          break;
        case 'S':
          v = VarI4(static_cast<LONG>(p + 1));  // coerced to I2
          break;
        case 'P':
          VariantInit(&v);
          v.vt = VT_BYREF | VT_UI1;
          v.pbVal = &bytes[p];
          // Replaces the p + 1 set above, because here the method must receive the caller's own
          // pointer, not a number.
          want[p] = reinterpret_cast<intptr_t>(&bytes[p]);
          break;
        default:
          v = VarI4(static_cast<LONG>(p + 1));  // an I4 address is widened
          break;
      }
    }
    CRecorder rec;
    DISPPARAMS params = {rgvarg.data(), nullptr, static_cast<UINT>(n), 0};
    // Calls the dispatcher directly with the recorder as its target, so the object's own Invoke
    // checks are not involved and only the table is tested.
    EXPECT_EQ(ZulDispatchInvoke(&rec, d, &params, nullptr, nullptr), 100 + static_cast<int>(n))
        << "Invoke returns the method's result unchanged";
    EXPECT_EQ(rec.method, e.name);
    EXPECT_EQ(rec.args, want);
  }
}

TEST(MethodTable, AddressesSignExtendAndStayWideAsI8) {
  CRecorder rec;
  // The address is args[0], being the last parameter. As an I4 of -5 it must arrive as -5 and not
  // as 4294967291, which is what widening without the sign would give.
  VARIANT args[2] = {VarI4(-5), VarUI1(2)};
  DISPPARAMS params = {args, nullptr, 2, 0};
  ASSERT_EQ(ZulDispatchInvoke(&rec, 3, &params, nullptr, nullptr), 102);
  EXPECT_EQ(rec.args, (std::vector<intptr_t>{2, -5}));
  if (sizeof(intptr_t) == 8) {
    // This value needs 37 bits, so it would lose its top digits if the dispatcher passed addresses
    // through an I4.
    args[0] = VarI8(0x123456789ALL);
    ASSERT_EQ(ZulDispatchInvoke(&rec, 3, &params, nullptr, nullptr), 102);
    EXPECT_EQ(rec.args[1], static_cast<intptr_t>(0x123456789ALL));
  }
  // A pointer to UI1 takes only a reference to a byte.
  VARIANT yuv[5] = {VarI4(1), VarI4(1), VarI4(0), VarI4(0), VarUI1(0)};
  DISPPARAMS yuvParams = {yuv, nullptr, 5, 0};
  UINT argErr = 0;
  // Both buffers are wrong here: pInBuff is at index 3 and pOutBuff at index 2. Reporting 3 shows
  // that coercion starts with the first parameter and stops at the first failure.
  EXPECT_EQ(ZulDispatchInvoke(&rec, 20, &yuvParams, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 3u) << "pInBuff";
}

// ---- Type information ------------------------------------------------------------------------

VARTYPE ExpectedVt(char t) {
  switch (t) {
    case 'B':
      return VT_UI1;
    case 'S':
      return VT_I2;
    case 'L':
      return VT_I4;
    case 'N':
      return VT_INT;
    case 'P':
      return VT_PTR;
    default:
      // 'A' follows the pointer size of the build, so the type information must describe addresses
      // as I8 on 64-bit and I4 on 32-bit.
      return sizeof(void*) == 8 ? VT_I8 : VT_I4;
  }
}

TEST_F(Dispatch, TypeInfoDescribesTheTwentyTwoMethods) {
  UINT count = 0;
  ASSERT_EQ(m_obj->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ITypeInfo* info = nullptr;
  // The only type information has index 0, in line with the count of 1.
  EXPECT_EQ(m_obj->GetTypeInfo(1, 0, &info), DISP_E_BADINDEX);
  ASSERT_EQ(m_obj->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_TRUE(attr->guid == IID_IIZUL_COM);
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  EXPECT_EQ(attr->cFuncs, kZulMethodCount);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  info->ReleaseTypeAttr(attr);

  for (UINT i = 0; i < static_cast<UINT>(kZulMethodCount); ++i) {
    const Expected& e = kInterface[i];
    SCOPED_TRACE(e.name);
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(info->GetFuncDesc(i, &fd), S_OK);
    EXPECT_EQ(fd->memid, static_cast<MEMBERID>(i + 1));
    // Fatal on purpose: the loop below uses cParams to index e.types, so a wrong count must end
    // the test first.
    ASSERT_EQ(fd->cParams, static_cast<SHORT>(strlen(e.types)));
    EXPECT_EQ(fd->invkind, INVOKE_FUNC);
    for (SHORT p = 0; p < fd->cParams; ++p) {
      const TYPEDESC& t = fd->lprgelemdescParam[p].tdesc;
      EXPECT_EQ(t.vt, ExpectedVt(e.types[p])) << "parameter " << p;
      if (t.vt == VT_PTR) {
        EXPECT_EQ(t.lptdesc->vt, VT_UI1);
      }
    }
    info->ReleaseFuncDesc(fd);

    // Enough for the longest answer, which is the method name plus the 10 parameters of
    // ZUL_ResizeImage, 11 in all.
    BSTR names[12] = {};
    UINT got = 0;
    ASSERT_EQ(info->GetNames(static_cast<MEMBERID>(i + 1), names, 12, &got), S_OK);
    // Must hold before the names are compared, since the loop reads names[p + 1] for each expected
    // parameter.
    ASSERT_EQ(got, 1 + e.params.size());
    EXPECT_EQ(PlatBstrToUtf8(names[0]), e.name);
    for (size_t p = 0; p < e.params.size(); ++p)
      EXPECT_EQ(PlatBstrToUtf8(names[p + 1]), e.params[p]);
    // The strings returned by GetNames belong to the caller.
    for (UINT k = 0; k < got; ++k) SysFreeString(names[k]);

    BSTR doc = nullptr;
    ASSERT_EQ(info->GetDocumentation(static_cast<MEMBERID>(i + 1), &doc, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(PlatBstrToUtf8(doc), e.name);
    SysFreeString(doc);
  }
  FUNCDESC* fd = nullptr;
  // Function indexes start at 0, so the method count itself is the first index past the end.
  EXPECT_EQ(info->GetFuncDesc(kZulMethodCount, &fd), TYPE_E_ELEMENTNOTFOUND);
  BSTR one = nullptr;
  UINT got = 9;
  // Method 11 has 11 names to offer, but there is room for one, so only the method name comes back
  // and `got` drops from 9 to 1.
  EXPECT_EQ(info->GetNames(11, &one, 1, &got), S_OK) << "cMaxNames bounds the answer";
  EXPECT_EQ(got, 1u);
  SysFreeString(one);

  // Unlike the object's GetIDsOfNames, this one maps parameter names as well. The first name gives
  // the member ID 3; the others give zero-based parameter positions, in whatever order they are
  // asked for and without regard to case.
  std::vector<BSTR> names = Names({"zul_logininit", "PZUL_LOGIN_PROPS", "bChannelNo"});
  MEMBERID ids[3];
  EXPECT_EQ(info->GetIDsOfNames(names.data(), 3, ids), S_OK);
  EXPECT_EQ(ids[0], 3);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 0);
  FreeNames(names);
  EXPECT_EQ(info->GetTypeComp(nullptr), E_NOTIMPL);
  EXPECT_EQ(info->Invoke(m_obj, 3, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  info->Release();
}

TEST_F(Dispatch, ClassInfoDocumentsTheClassAndLeadsToTheInterface) {
  IProvideClassInfo* pci = nullptr;
  ASSERT_EQ(m_obj->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&pci)), S_OK);
  ITypeInfo* cls = nullptr;
  ASSERT_EQ(pci->GetClassInfo(&cls), S_OK);
  BSTR name = nullptr, doc = nullptr;
  // MEMBERID_NIL asks for the documentation of the type itself instead of one of its members.
  ASSERT_EQ(cls->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(PlatBstrToUtf8(name), "CIZUL_COM");
  EXPECT_EQ(PlatBstrToUtf8(doc), "IZUL_COM Class");
  SysFreeString(name);
  SysFreeString(doc);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(cls->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_TRUE(attr->guid == CLSID_CIZUL_COM);
  EXPECT_EQ(attr->cImplTypes, 1);
  // Released before `attr` is used again below. Each TYPEATTR goes back to the ITypeInfo that
  // supplied it, here cls and later itf.
  cls->ReleaseTypeAttr(attr);
  HREFTYPE ref = 0;
  // A coclass does not hand out its interface directly: the index gives a reference handle, and
  // the same type information then resolves that handle to the interface's ITypeInfo.
  ASSERT_EQ(cls->GetRefTypeOfImplType(0, &ref), S_OK);
  ITypeInfo* itf = nullptr;
  ASSERT_EQ(cls->GetRefTypeInfo(ref, &itf), S_OK);
  ASSERT_EQ(itf->GetTypeAttr(&attr), S_OK);
  EXPECT_TRUE(attr->guid == IID_IIZUL_COM);
  EXPECT_EQ(attr->cFuncs, kZulMethodCount);
  itf->ReleaseTypeAttr(attr);
  itf->Release();
  cls->Release();
  pci->Release();
}

}  // namespace
