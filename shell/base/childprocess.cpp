/*
 * Move-assigns a pipe: its own handle is closed before the other's is taken over.
 */
#include "base/childprocess.h"

ChildPipe& ChildPipe::operator=(ChildPipe&& other) noexcept {
  // Self-assignment would otherwise close the handle it should keep.
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}
