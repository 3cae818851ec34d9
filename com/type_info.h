// Type information of the component, built from the method table: the
// dispatch interface IIZUL_COM and the coclass CIZUL_COM that leads to it.
#pragma once

#include "platform/ole.h"

// Both objects live as long as the module; AddRef/Release keep no count.
ITypeInfo* ZulInterfaceTypeInfo();
ITypeInfo* ZulClassTypeInfo();
