#include "file_descriptor.h"

#include <unistd.h>

namespace tarnwell {

file_descriptor& file_descriptor::operator=(file_descriptor&& other) noexcept {
  if (this != &other) {
    (void)close();  // an owner being replaced has nobody to report a failure to
    fd_ = other.release();
  }
  return *this;
}

file_descriptor::~file_descriptor() { (void)close(); }

bool file_descriptor::close() noexcept {
  const int fd = release();
  return fd < 0 || ::close(fd) == 0;
}

int file_descriptor::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace tarnwell
