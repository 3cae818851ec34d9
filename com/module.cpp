#include "com/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>

#include "platform/ole.h"

namespace {

std::atomic<LONG> g_cModuleLocks{0};

// COM is initialised on the thread that loads the module and uninitialised
// when the module's runtime shuts down; nothing else is process-wide.
__attribute__((constructor)) void ZulModuleLoad() { CoInitialize(nullptr); }
__attribute__((destructor)) void ZulModuleUnload() { CoUninitialize(); }

}  // namespace

void ZulModuleLock() { g_cModuleLocks.fetch_add(1, std::memory_order_acq_rel); }

void ZulModuleUnlock() { g_cModuleLocks.fetch_sub(1, std::memory_order_acq_rel); }

LONG ZulModuleLockCount() { return g_cModuleLocks.load(std::memory_order_acquire); }

std::string ZulModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ZulModulePath), &info) == 0 || info.dli_fname == nullptr)
    return std::string();
  char full[PATH_MAX];
  if (realpath(info.dli_fname, full) != nullptr) return full;
  if (realpath("/proc/self/exe", full) != nullptr) return full;  // the main program
  return info.dli_fname;
}
