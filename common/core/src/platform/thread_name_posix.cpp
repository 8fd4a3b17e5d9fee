#include <pthread.h>

#include "quorin/thread_component.h"

namespace quorin {

void NameCurrentThread(const std::string& name) {
  // Linux allows 15 characters and the terminating zero.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace quorin
