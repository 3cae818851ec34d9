#include "com/type_info.h"

#include <new>

#include "com/method_table.h"
#include "zul_com.h"

namespace {

constexpr LCID kLcidEnglish = 0x0409;
constexpr HREFTYPE kInterfaceRef = 1;

// One allocation per FUNCDESC, released whole by ReleaseFuncDesc.
struct FuncBlock {
  FUNCDESC desc;
  ELEMDESC params[kZulMaxParams];
};

TYPEDESC g_ui1 = {{nullptr}, VT_UI1};

void Describe(ZulParamType type, TYPEDESC* out) {
  if (type == ZulParamType::PtrUI1) {
    out->vt = VT_PTR;
    out->lptdesc = &g_ui1;
  } else if (type == ZulParamType::INT) {
    out->vt = VT_INT;
  } else {
    out->vt = ZulParamVarType(type);
  }
}

BSTR Text(const char* ascii) { return ascii ? PlatBstrFromUtf8(ascii) : nullptr; }

class CZulTypeInfo final : public ITypeInfo {
 public:
  explicit CZulTypeInfo(bool coclass) : m_coclass(coclass) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
      *ppv = static_cast<ITypeInfo*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) override {
    if (ppTypeAttr == nullptr) return E_INVALIDARG;
    auto* attr = new (std::nothrow) TYPEATTR();
    if (attr == nullptr) return E_OUTOFMEMORY;
    attr->guid = m_coclass ? CLSID_CIZUL_COM : IID_IIZUL_COM;
    attr->lcid = kLcidEnglish;
    attr->memidConstructor = MEMBERID_NIL;
    attr->memidDestructor = MEMBERID_NIL;
    attr->typekind = m_coclass ? TKIND_COCLASS : TKIND_DISPATCH;
    attr->cFuncs = m_coclass ? 0 : kZulMethodCount;
    attr->cImplTypes = 1;
    attr->cbSizeVft = m_coclass ? 0 : static_cast<WORD>(7 * sizeof(void*));
    attr->cbAlignment = static_cast<WORD>(sizeof(void*));
    attr->wTypeFlags = m_coclass ? TYPEFLAG_FCANCREATE : (TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE);
    attr->wMajorVerNum = 1;
    attr->wMinorVerNum = 0;
    *ppTypeAttr = attr;
    return S_OK;
  }
  void ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { delete pTypeAttr; }

  HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override {
    if (ppFuncDesc == nullptr) return E_INVALIDARG;
    *ppFuncDesc = nullptr;
    if (m_coclass || index >= static_cast<UINT>(kZulMethodCount)) return TYPE_E_ELEMENTNOTFOUND;
    const ZulMethodInfo& m = g_ZulMethods[index];
    auto* block = new (std::nothrow) FuncBlock();
    if (block == nullptr) return E_OUTOFMEMORY;
    FUNCDESC& d = block->desc;
    d.memid = m.dispid;
    d.lprgelemdescParam = m.cParams ? block->params : nullptr;
    d.funckind = FUNC_DISPATCH;
    d.invkind = INVOKE_FUNC;
    d.callconv = CC_STDCALL;
    d.cParams = static_cast<SHORT>(m.cParams);
    d.oVft = static_cast<SHORT>((7 + index) * sizeof(void*));
    d.elemdescFunc.tdesc.vt = VT_HRESULT;
    for (int p = 0; p < m.cParams; ++p) {
      Describe(m.params[p].type, &block->params[p].tdesc);
      block->params[p].paramdesc.wParamFlags = PARAMFLAG_FIN;
    }
    *ppFuncDesc = &block->desc;
    return S_OK;
  }
  void ReleaseFuncDesc(FUNCDESC* pFuncDesc) override {
    delete reinterpret_cast<FuncBlock*>(pFuncDesc);  // desc is the block's first member
  }

  HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override {
    if (rgBstrNames == nullptr || pcNames == nullptr) return E_INVALIDARG;
    *pcNames = 0;
    const ZulMethodInfo* m = m_coclass ? nullptr : ZulFindMethod(memid);
    if (m == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    UINT n = 0;
    if (n < cMaxNames) rgBstrNames[n++] = Text(m->name);
    for (int p = 0; p < m->cParams && n < cMaxNames; ++p)
      rgBstrNames[n++] = Text(m->params[p].name);
    *pcNames = n;
    return S_OK;
  }

  HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override {
    if (cNames == 0) return S_OK;
    if (rgszNames == nullptr || pMemId == nullptr) return E_INVALIDARG;
    for (UINT i = 0; i < cNames; ++i) pMemId[i] = DISPID_UNKNOWN;
    const ZulMethodInfo* m = m_coclass ? nullptr : ZulFindMethodByName(rgszNames[0]);
    if (m == nullptr) return DISP_E_UNKNOWNNAME;
    pMemId[0] = m->dispid;
    HRESULT hr = S_OK;
    // Later names are the method's parameters, numbered from 0.
    for (UINT i = 1; i < cNames; ++i) {
      for (int p = 0; p < m->cParams; ++p) {
        if (ZulNameEquals(rgszNames[i], m->params[p].name)) pMemId[i] = p;
      }
      if (pMemId[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }

  HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                           DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override {
    const char* name = nullptr;
    const char* doc = nullptr;
    if (memid == MEMBERID_NIL) {
      name = m_coclass ? "CIZUL_COM" : "IIZUL_COM";
      doc = m_coclass ? "IZUL_COM Class" : "IIZUL_COM Interface";
    } else {
      const ZulMethodInfo* m = m_coclass ? nullptr : ZulFindMethod(memid);
      if (m == nullptr) return TYPE_E_ELEMENTNOTFOUND;
      name = m->name;
    }
    if (pBstrName) *pBstrName = Text(name);
    if (pBstrDocString) *pBstrDocString = Text(doc);
    if (pdwHelpContext) *pdwHelpContext = 0;
    if (pBstrHelpFile) *pBstrHelpFile = nullptr;
    return S_OK;
  }

  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override {
    if (pRefType == nullptr) return E_INVALIDARG;
    if (!m_coclass || index != 0) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = kInterfaceRef;
    return S_OK;
  }
  HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override {
    if (pImplTypeFlags == nullptr) return E_INVALIDARG;
    if (!m_coclass || index != 0) return TYPE_E_ELEMENTNOTFOUND;
    *pImplTypeFlags = IMPLTYPEFLAG_FDEFAULT;
    return S_OK;
  }
  HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (!m_coclass || hRefType != kInterfaceRef) return TYPE_E_ELEMENTNOTFOUND;
    *ppTInfo = ZulInterfaceTypeInfo();
    return S_OK;
  }

  HRESULT GetTypeComp(ITypeComp**) override { return E_NOTIMPL; }
  HRESULT GetVarDesc(UINT, VARDESC**) override { return E_NOTIMPL; }
  HRESULT Invoke(void*, MEMBERID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
  HRESULT AddressOfMember(MEMBERID, INVOKEKIND, void**) override { return E_NOTIMPL; }
  HRESULT CreateInstance(IUnknown*, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT GetMops(MEMBERID, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetContainingTypeLib(ITypeLib**, UINT*) override { return E_NOTIMPL; }
  void ReleaseVarDesc(VARDESC*) override {}

 private:
  bool m_coclass;
};

}  // namespace

ITypeInfo* ZulInterfaceTypeInfo() {
  static CZulTypeInfo* info = new CZulTypeInfo(false);
  return info;
}

ITypeInfo* ZulClassTypeInfo() {
  static CZulTypeInfo* info = new CZulTypeInfo(true);
  return info;
}
