// An open file descriptor with one owner.
#pragma once

namespace tarnwell {

// Owns a file descriptor (or none, as -1) and closes it when the owner ends, on every way out
// that did not close it already. Move-only: a move leaves the source owning nothing.
class file_descriptor {
 public:
  explicit file_descriptor(int fd) noexcept : fd_(fd) {}
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  file_descriptor(file_descriptor&& other) noexcept : fd_(other.release()) {}
  file_descriptor& operator=(file_descriptor&& other) noexcept;
  ~file_descriptor();

  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }

  // Closes now and tells whether close() succeeded: a failed close can mean written data was
  // lost, which a writer must report. The descriptor is given up either way (Linux frees it even
  // when close fails, so a second close could hit another file opened meanwhile). Closing an
  // owner that owns nothing succeeds.
  [[nodiscard]] bool close() noexcept;

 private:
  int release() noexcept;

  int fd_;
};

}  // namespace tarnwell
