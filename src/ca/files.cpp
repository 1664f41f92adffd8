#include "src/ca/files.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/text.hpp"

namespace tarnvale::ca {
namespace {

std::string system_error_text(int err) { return std::strerror(err); }

// Fd: closes its descriptor once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // close_checked: closes now and reports the error close(2) saw (0 for none).
  int close_checked() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// read_exactly: reads up to out.size() bytes; returns the count read (short at end of file).
std::expected<std::size_t, int> read_up_to(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

int write_all(int fd, core::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int write_new_file(const std::filesystem::path& path, core::ByteView contents, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               static_cast<mode_t>(mode)));
  if (fd.get() < 0) return errno;
  if (int err = write_all(fd.get(), contents); err != 0) return err;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close_checked();
}

}  // namespace

std::expected<core::SecretBytes, std::string> read_whole_file(const std::filesystem::path& path,
                                                              std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error_text(errno));
  auto size = static_cast<std::size_t>(st.st_size);
  if (st.st_size < 0 || size > limit) {
    return std::unexpected(core::concat("file is larger than ", limit, " bytes"));
  }
  // One byte more than the size seen, to notice a file that grew since fstat.
  core::SecretBytes buffer(size + 1);
  auto got = read_up_to(fd.get(), buffer.span());
  if (!got) return std::unexpected(system_error_text(got.error()));
  if (*got > size) return std::unexpected("file changed while it was read");
  return core::SecretBytes(buffer.view().first(*got));
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              core::ByteView contents, unsigned mode) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  // A temporary left by an interrupted run is stale; O_EXCL below refuses anything that
  // reappears in its place.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(system_error_text(errno));
  }
  int err = write_new_file(temporary, contents, mode);
  if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(system_error_text(err));
  }
  return {};
}

}  // namespace tarnvale::ca
