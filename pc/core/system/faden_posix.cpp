/*
 * Names the calling thread through pthreads and drops the call's result.
 */
#include "core/system/faden.h"

#include <pthread.h>

namespace tarnello::sys {

void setze_fadenname(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace tarnello::sys
