/*
 * Hands the heap's unused memory back to Windows through the C runtime.
 */
#include <malloc.h>

#include "free_memory.h"

namespace quorin {

void GiveBackFreeMemory() {
  ::_heapmin();
}

}  // namespace quorin
