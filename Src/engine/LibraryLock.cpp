#include "LibraryLock.h"

#include "binding/LibraryHandles.h"

// One lock with the codec-context deleters, which close codecs when they free.
std::recursive_mutex& LibraryLock() {
  return CodecOpenCloseLock();
}
