// Sample host: drives the component as a viewer application would.
#include <cstdio>
#include <cstring>

#include "platform/kernel.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) PlatDebugToStderr();
  }
  OutputDebugStringA("#zul_host: platform ready \n");
  return 0;
}
