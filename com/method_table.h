// The one description of IIZUL_COM's 22 methods (name, DISPID, parameter
// names and types) that GetIDsOfNames, Invoke and the type information share.
#pragma once

#include "zul_com.h"

enum class ZulParamType : uint8_t {
  UI1,     // unsigned 8-bit
  I2,      // signed 16-bit
  I4,      // signed 32-bit
  INT,     // signed 32-bit
  Addr,    // a host address: pointer-sized
  PtrUI1,  // pointer to UI1 (VT_BYREF|VT_UI1)
};

struct ZulParamInfo {
  const char* name;
  ZulParamType type;
};

constexpr int kZulMaxParams = 10;
constexpr int kZulMethodCount = 22;

struct ZulMethodInfo {
  const char* name;
  DISPID dispid;
  int cParams;
  ZulParamInfo params[kZulMaxParams];
  // Calls the vtable method with args in parameter order, already coerced
  // to their declared types.
  HRESULT (*call)(IIZUL_COM* self, const VARIANT* args);
};

extern const ZulMethodInfo g_ZulMethods[kZulMethodCount];

// The method of a DISPID, null outside 1..22.
const ZulMethodInfo* ZulFindMethod(DISPID dispid);
// The method whose name equals the text, letter case ignored; null otherwise.
const ZulMethodInfo* ZulFindMethodByName(const OLECHAR* name);
bool ZulNameEquals(const OLECHAR* name, const char* ascii);

// Automation type of a parameter (VT_I8 for addresses on 64-bit).
VARTYPE ZulParamVarType(ZulParamType type);

// IDispatch::GetIDsOfNames and IDispatch::Invoke of the object.
HRESULT ZulGetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids);
HRESULT ZulDispatchInvoke(IIZUL_COM* self, DISPID dispid, DISPPARAMS* params, VARIANT* result,
                          UINT* argErr);
