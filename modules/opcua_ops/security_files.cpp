#include "security_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "file_descriptor.h"

namespace opcua {
namespace {

namespace fs = std::filesystem;

// No certificate bundle comes near this; a larger file in a trust folder is something else.
constexpr off_t largest_trust_file = 4 * 1024 * 1024;

[[noreturn]] void refuse_file(const fs::path& path, int error) {
  throw fs::filesystem_error("cannot read the file", path,
                             std::error_code(error, std::generic_category()));
}

// Opens without waiting (a FIFO opened for reading would wait for a writer) and keeps the file
// only when it is a regular one; `size` gets its length.
tarnwell::file_descriptor open_regular_file(const fs::path& path, off_t& size) {
  tarnwell::file_descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) {
    refuse_file(path, errno);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    refuse_file(path, errno);
  }
  if (S_ISDIR(status.st_mode)) {
    refuse_file(path, EISDIR);
  }
  if (!S_ISREG(status.st_mode)) {
    refuse_file(path, EINVAL);
  }
  size = status.st_size;
  return file;
}

std::string read_all(const tarnwell::file_descriptor& file, const fs::path& path, off_t size) {
  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof(buffer));
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      refuse_file(path, errno);
    }
    if (count == 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

// A trust folder's entry: the regular files (links followed) in name order, so that the same
// folder always gives the same list; nothing is opened here.
std::vector<fs::path> regular_entries(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    throw fs::filesystem_error("cannot list the folder", folder, error);
  }
  for (const fs::directory_entry& entry : entries) {
    // status() without throwing: a link that loops or points nowhere is passed over.
    std::error_code status_error;
    const fs::file_status status = fs::status(entry.path(), status_error);
    if (!status_error && fs::is_regular_file(status)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// What a trust folder's file holds, or nothing when it cannot be read (it may have changed since
// it was listed) or is too large to be a certificate bundle.
std::optional<std::string> trust_file_text(const fs::path& path) {
  try {
    off_t size = 0;
    const tarnwell::file_descriptor file = open_regular_file(path, size);
    if (size > largest_trust_file) {
      return std::nullopt;
    }
    return read_all(file, path, size);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string read_file(const fs::path& path) {
  off_t size = 0;
  const tarnwell::file_descriptor file = open_regular_file(path, size);
  return read_all(file, path, size);
}

std::optional<der_bytes> certificate_from_file(const fs::path& path) {
  std::vector<der_bytes> certificates = certificates_in(read_file(path));
  if (certificates.empty()) {
    return std::nullopt;
  }
  return std::move(certificates.front());
}

std::optional<der_bytes> private_key_from_file(const fs::path& path) {
  return private_key_in(read_file(path));
}

trust_list trust_list_from_folder(const fs::path& folder) {
  trust_list trusted;
  for (const fs::path& file : regular_entries(folder)) {
    const std::optional<std::string> text = trust_file_text(file);
    if (!text) {
      continue;
    }
    const bool revocation_list = file.extension() == ".crl";
    std::vector<der_bytes> found =
        revocation_list ? revocation_lists_in(*text) : certificates_in(*text);
    std::vector<der_bytes>& into =
        revocation_list ? trusted.revocation_lists : trusted.certificates;
    std::move(found.begin(), found.end(), std::back_inserter(into));
  }
  return trusted;
}

}  // namespace opcua
