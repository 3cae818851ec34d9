#include "com/method_table.h"

namespace {

using P = ZulParamType;

intptr_t Addr(const VARIANT& v) {
#if UINTPTR_MAX == 0xFFFFFFFFu
  return static_cast<intptr_t>(v.lVal);
#else
  return static_cast<intptr_t>(v.llVal);
#endif
}

}  // namespace

const ZulMethodInfo g_ZulMethods[kZulMethodCount] = {
    {"ZUL_Initial",
     1,
     1,
     {{"pZul_syscb_props", P::Addr}},
     [](IIZUL_COM* s, const VARIANT* a) { return s->ZUL_Initial(Addr(a[0])); }},
    {"ZUL_Login",
     2,
     4,
     {{"pParam1", P::Addr}, {"pParam2", P::Addr}, {"pParam3", P::Addr}, {"pParam4", P::Addr}},
     [](IIZUL_COM* s, const VARIANT* a) {
       return s->ZUL_Login(Addr(a[0]), Addr(a[1]), Addr(a[2]), Addr(a[3]));
     }},
    {"ZUL_LoginInit",
     3,
     2,
     {{"bChannelNo", P::UI1}, {"pZul_login_props", P::Addr}},
     [](IIZUL_COM* s, const VARIANT* a) { return s->ZUL_LoginInit(a[0].bVal, Addr(a[1])); }},
    {"ZUL_Run",
     4,
     1,
     {{"bChannelNo", P::UI1}},
     [](IIZUL_COM* s, const VARIANT* a) { return s->ZUL_Run(a[0].bVal); }},
    {"ZUL_Stop",
     5,
     1,
     {{"bChannelNo", P::UI1}},
     [](IIZUL_COM* s, const VARIANT* a) { return s->ZUL_Stop(a[0].bVal); }},
    {"ZUL_Exit", 6, 0, {}, [](IIZUL_COM* s, const VARIANT*) { return s->ZUL_Exit(); }},
    {"ZUL_AVControl",
     7,
     2,
     {{"bChannelNo", P::UI1}, {"bControlStatus", P::UI1}},
     [](IIZUL_COM* s, const VARIANT* a) { return s->ZUL_AVControl(a[0].bVal, a[1].bVal); }},
    {"ZUL_ExtraControl",
     8,
     5,
     {{"bChannelNo", P::UI1},
      {"pParam1", P::I4},
      {"pParam2", P::I4},
      {"pParam3", P::I4},
      {"pParam4", P::I4}},
     [](IIZUL_COM* s, const VARIANT* a) {
       return s->ZUL_ExtraControl(a[0].bVal, a[1].lVal, a[2].lVal, a[3].lVal, a[4].lVal);
     }},
    {"ZUL_SetDeviceCommand",
     9,
     2,
     {{"bChannelNo", P::UI1}, {"pDeviceCommand", P::Addr}},
     [](IIZUL_COM* s, const VARIANT* a) { return s->ZUL_SetDeviceCommand(a[0].bVal, Addr(a[1])); }},
    {"ZUL_SearchBroadcast",
     10,
     4,
     {{"dwParam1", P::I4}, {"dwParam2", P::I4}, {"dwParam3", P::I4}, {"dwParam4", P::I4}},
     [](IIZUL_COM* s, const VARIANT* a) {
       return s->ZUL_SearchBroadcast(a[0].lVal, a[1].lVal, a[2].lVal, a[3].lVal);
     }},
    {"ZUL_ResizeImage",
     11,
     10,
     {{"bColor", P::UI1},
      {"bLevel", P::UI1},
      {"pInBuff", P::Addr},
      {"wImageWidth", P::I2},
      {"wImageHeight", P::I2},
      {"pOutBuff", P::Addr},
      {"wScaleWidth", P::I2},
      {"wScaleHeight", P::I2},
      {"dwSrcLineStep", P::I4},
      {"dwDstLineStep", P::I4}},
     [](IIZUL_COM* s, const VARIANT* a) {
       return s->ZUL_ResizeImage(a[0].bVal, a[1].bVal, Addr(a[2]), a[3].iVal, a[4].iVal, Addr(a[5]),
                                 a[6].iVal, a[7].iVal, a[8].lVal, a[9].lVal);
     }},
    {"ZUL_DebugTrace",
     12,
     1,
     {{"bPowerOnFlag", P::UI1}},
     [](IIZUL_COM* s, const VARIANT* a) { return s->ZUL_DebugTrace(a[0].bVal); }},
    {"ZUL_RemoCtrlDev",
     13,
     2,
     {{"bChannelNo", P::UI1}, {"pZul_ctrl_dev", P::Addr}},
     [](IIZUL_COM* s, const VARIANT* a) { return s->ZUL_RemoCtrlDev(a[0].bVal, Addr(a[1])); }},
    {"ZUL_GetSysCap",
     14,
     4,
     {{"bChannelNo", P::UI1}, {"dwType", P::I4}, {"dwParam", P::I4}, {"pParam", P::Addr}},
     [](IIZUL_COM* s, const VARIANT* a) {
       return s->ZUL_GetSysCap(a[0].bVal, a[1].lVal, a[2].lVal, Addr(a[3]));
     }},
    {"ZUL_SetSysCap",
     15,
     4,
     {{"bChannelNo", P::UI1}, {"dwType", P::I4}, {"dwParam", P::I4}, {"pParam", P::Addr}},
     [](IIZUL_COM* s, const VARIANT* a) {
       return s->ZUL_SetSysCap(a[0].bVal, a[1].lVal, a[2].lVal, Addr(a[3]));
     }},
    {"ZUL_UpgradeFwRun",
     16,
     1,
     {{"pZul_fw_props", P::Addr}},
     [](IIZUL_COM* s, const VARIANT* a) { return s->ZUL_UpgradeFwRun(Addr(a[0])); }},
    {"ZUL_UpgradeFwStop",
     17,
     0,
     {},
     [](IIZUL_COM* s, const VARIANT*) { return s->ZUL_UpgradeFwStop(); }},
    {"ZUL_Request",
     18,
     5,
     {{"bChannelNo", P::UI1},
      {"dwParam1", P::Addr},
      {"dwParam2", P::Addr},
      {"dwParam3", P::Addr},
      {"dwParam4", P::Addr}},
     [](IIZUL_COM* s, const VARIANT* a) {
       return s->ZUL_Request(a[0].bVal, Addr(a[1]), Addr(a[2]), Addr(a[3]), Addr(a[4]));
     }},
    {"ZUL_Request_",
     19,
     5,
     {{"bChannelNo", P::UI1},
      {"dwParam1", P::Addr},
      {"dwParam2", P::Addr},
      {"dwParam3", P::Addr},
      {"dwParam4", P::Addr}},
     [](IIZUL_COM* s, const VARIANT* a) {
       return s->ZUL_Request_(a[0].bVal, Addr(a[1]), Addr(a[2]), Addr(a[3]), Addr(a[4]));
     }},
    {"ZUL_ConvertYUVtoBGR",
     20,
     5,
     {{"bColor", P::UI1},
      {"pInBuff", P::PtrUI1},
      {"pOutBuff", P::PtrUI1},
      {"nWidth", P::INT},
      {"nHeight", P::INT}},
     [](IIZUL_COM* s, const VARIANT* a) {
       return s->ZUL_ConvertYUVtoBGR(a[0].bVal, a[1].pbVal, a[2].pbVal, a[3].intVal, a[4].intVal);
     }},
    {"ZUL_GetNATSyncInfo",
     21,
     3,
     {{"pServerName", P::Addr}, {"lServerPort", P::I4}, {"pNatPort", P::Addr}},
     [](IIZUL_COM* s, const VARIANT* a) {
       return s->ZUL_GetNATSyncInfo(Addr(a[0]), a[1].lVal, Addr(a[2]));
     }},
    {"ZUL_NetTestRun",
     22,
     1,
     {{"pCGIPath", P::Addr}},
     [](IIZUL_COM* s, const VARIANT* a) { return s->ZUL_NetTestRun(Addr(a[0])); }},
};

const ZulMethodInfo* ZulFindMethod(DISPID dispid) {
  if (dispid < 1 || dispid > kZulMethodCount) return nullptr;
  return &g_ZulMethods[dispid - 1];
}

bool ZulNameEquals(const OLECHAR* name, const char* ascii) {
  if (name == nullptr) return false;
  size_t i = 0;
  for (; ascii[i]; ++i) {
    OLECHAR c = name[i];
    if (c == 0 || c > 0x7F) return false;
    auto lower = [](int ch) { return (ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch; };
    if (lower(c) != lower(static_cast<unsigned char>(ascii[i]))) return false;
  }
  return name[i] == 0;
}

const ZulMethodInfo* ZulFindMethodByName(const OLECHAR* name) {
  for (const auto& m : g_ZulMethods) {
    if (ZulNameEquals(name, m.name)) return &m;
  }
  return nullptr;
}

VARTYPE ZulParamVarType(ZulParamType type) {
  switch (type) {
    case P::UI1:
      return VT_UI1;
    case P::I2:
      return VT_I2;
    case P::I4:
      return VT_I4;
    case P::INT:
      return VT_I4;  // INT travels as VT_I4, as the method table says
    case P::Addr:
      return sizeof(intptr_t) == 8 ? VT_I8 : VT_I4;
    case P::PtrUI1:
      return VT_BYREF | VT_UI1;
  }
  return VT_EMPTY;
}

HRESULT ZulGetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) {
  if (count == 0) return S_OK;
  if (names == nullptr || ids == nullptr) return E_INVALIDARG;
  HRESULT hr = S_OK;
  for (UINT i = 0; i < count; ++i) {
    const ZulMethodInfo* m = ZulFindMethodByName(names[i]);
    ids[i] = m ? m->dispid : DISPID_UNKNOWN;
    if (m == nullptr) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT ZulDispatchInvoke(IIZUL_COM* self, DISPID dispid, DISPPARAMS* params, VARIANT* result,
                          UINT* argErr) {
  if (params == nullptr) return DISP_E_BADVARTYPE;
  if (params->cArgs > kZulMaxParams) return DISP_E_BADPARAMCOUNT;
  if (result) VariantInit(result);
  // Only a single DISPID_PROPERTYPUT is accepted, and then ignored.
  if (params->cNamedArgs > 0) {
    if (params->cNamedArgs != 1) return DISP_E_NONAMEDARGS;
    if (params->rgdispidNamedArgs == nullptr) return E_INVALIDARG;
    if (params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_NONAMEDARGS;
  }
  const ZulMethodInfo* m = ZulFindMethod(dispid);
  if (m == nullptr) return DISP_E_MEMBERNOTFOUND;
  if (params->cArgs != static_cast<UINT>(m->cParams)) return DISP_E_BADPARAMCOUNT;
  if (params->cArgs > 0 && params->rgvarg == nullptr) return E_INVALIDARG;

  // Coerce into local copies: the caller's VARIANTs (and any VARIANT they
  // refer to) stay exactly as passed.
  VARIANT args[kZulMaxParams];
  for (int p = 0; p < m->cParams; ++p) VariantInit(&args[p]);
  auto clearArgs = [&]() {
    for (int p = 0; p < m->cParams; ++p) VariantClear(&args[p]);
  };
  for (int p = 0; p < m->cParams; ++p) {
    UINT index = params->cArgs - 1 - static_cast<UINT>(p);  // the last parameter is index 0
    const VARIANT* src = &params->rgvarg[index];
    if (src->vt == (VT_BYREF | VT_VARIANT)) src = src->pvarVal;  // followed once
    VARTYPE want = ZulParamVarType(m->params[p].type);
    HRESULT hr = DISP_E_TYPEMISMATCH;
    if (src != nullptr && src->vt != (VT_BYREF | VT_VARIANT)) {
      if (src->vt == want) {
        args[p] = *src;  // declared types own nothing, so a plain copy serves
        hr = S_OK;
      } else {
        hr = VariantChangeType(&args[p], src, 0, want);
      }
    }
    if (FAILED(hr)) {
      if (argErr) *argErr = index;
      clearArgs();
      return DISP_E_TYPEMISMATCH;
    }
  }
  HRESULT hr = m->call(self, args);
  clearArgs();
  return hr;
}
