// Small helpers shared by the component's tests.
#pragma once

#include <gtest/gtest.h>

#include "platform/ole.h"
#include "zul_com.h"

// An object made by the class factory of the linked-in component code.
inline IIZUL_COM* NewZulObject() {
  IClassFactory* factory = nullptr;
  EXPECT_EQ(
      DllGetClassObject(CLSID_CIZUL_COM, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  IIZUL_COM* obj = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IIZUL_COM, reinterpret_cast<void**>(&obj)), S_OK);
  factory->Release();
  return obj;
}

inline VARIANT VarUI1(BYTE b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI1;
  v.bVal = b;
  return v;
}

inline VARIANT VarI4(LONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = x;
  return v;
}

inline VARIANT VarI8(LONGLONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I8;
  v.llVal = x;
  return v;
}

// The caller frees it with VariantClear.
inline VARIANT VarStr(const char* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = PlatBstrFromUtf8(text);
  return v;
}

// A host address as the dispatch description carries it on this ABI.
inline VARIANT VarAddr(const void* p) {
  return sizeof(void*) == 8 ? VarI8(reinterpret_cast<intptr_t>(p))
                            : VarI4(static_cast<LONG>(reinterpret_cast<intptr_t>(p)));
}
