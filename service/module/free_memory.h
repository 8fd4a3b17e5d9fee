// GiveBackFreeMemory: hands the heap's free pages back to the system. After
// a large backlog has drained, the memory its records took is free in the
// heap but stays resident in the process until the allocator is asked to
// return it. Any thread; costs a walk over the heap, so call it rarely
// (the store worker does when its queue runs empty after many records).
#pragma once

namespace quorin {

void GiveBackFreeMemory();

}  // namespace quorin
