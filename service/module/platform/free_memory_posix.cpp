#include <cstdlib>  // brings in the C library's features: __GLIBC__ on glibc

#include "free_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorin {

void GiveBackFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quorin
