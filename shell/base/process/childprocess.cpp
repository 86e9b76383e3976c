/*
 * Transfers pipe ownership between ChildPipe objects.
 */
#include "base/process/childprocess.h"

namespace vxshell {

ChildPipe& ChildPipe::operator=(ChildPipe&& other) noexcept {
  // Self-move would otherwise close the pipe.
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

}  // namespace vxshell
