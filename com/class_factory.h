// The class factory of CIZUL_COM; one per module, never freed.
#pragma once

#include "platform/ole.h"

IClassFactory* ZulClassFactory();
