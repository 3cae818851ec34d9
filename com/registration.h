// COM registration of the component: the class, its ProgIDs, its AppID and
// its type library, written under HKEY_CLASSES_ROOT.
#pragma once

#include <string>

#include "platform/ole.h"

// Writes every key for the module at modulePath; writing twice equals once.
HRESULT ZulRegisterServer(const std::string& modulePath);
// Removes what ZulRegisterServer wrote, except the "AppID" key itself;
// succeeds when nothing is registered.
HRESULT ZulUnregisterServer();
