/*
 * Reads and writes whole files through POSIX descriptors, turning errno values into messages that
 * name the path. The two public readers share read_capped, and replace_file builds on
 * write_new_file to put finished content in place with a rename. Descriptors are held by Fd,
 * except where a close result matters and the descriptor is released first. Errno is saved or
 * passed on before any cleanup call that could overwrite it.
 */
#include "tools/devgate/files.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/text.hpp"

namespace tarnvale::devgate {
namespace {

std::string system_error(std::string_view what, const std::filesystem::path& path, int err) {
  return core::concat(what, " ", path.string(), ": ", std::strerror(err));
}

// Fd: closes its descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor the caller has taken over.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// One write may take less than it was given: if 60 of 100 bytes are accepted, the next call starts
// at offset 60 with 40 left. A call interrupted by a signal is simply repeated. The error is the
// errno value.
std::expected<void, int> write_all(int fd, core::ByteView content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// read_capped: reads a regular file whole into a wiping buffer, refusing more than `cap`.
std::expected<core::SecretBytes, std::string> read_capped(const std::filesystem::path& path,
                                                          std::size_t cap) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::unexpected(system_error("cannot open", path, errno));
  struct stat st {};
  // The open descriptor is examined, not the path, so the checks apply to the same file that is
  // read below.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error("cannot stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(core::concat(path.string(), " is not a file"));
  // Tested before the buffer is allocated, so the cap also bounds memory.
  if (static_cast<std::size_t>(st.st_size) > cap) {
    return std::unexpected(core::concat(path.string(), " is larger than ", cap, " bytes"));
  }
  // One byte more than the size lets a file that grew since fstat be noticed.
  core::SecretBytes buffer(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("cannot read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A 100-byte file gets a 101-byte buffer and normally leaves one byte unused. A full buffer
  // means the file has grown.
  if (got == buffer.size()) {
    return std::unexpected(core::concat(path.string(), " changed while being read"));
  }
  return core::SecretBytes(buffer.view().first(got));
}

}  // namespace

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                core::ByteView content, mode_t mode) {
  // O_EXCL makes the call fail if the path exists. That failure returns before `fail` is defined,
  // so a file that was already there is not unlinked. The process umask can take bits away from
  // `mode` but not add any.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(system_error("cannot create", path, errno));
  auto fail = [&](std::string_view what, int err) -> std::expected<void, std::string> {
    ::close(fd.release());
    ::unlink(path.c_str());
    return std::unexpected(system_error(what, path, err));
  };
  if (auto written = write_all(fd.get(), content); !written)
    return fail("cannot write", written.error());
  // Synced before returning, so replace_file renames only content that has been flushed.
  if (::fsync(fd.get()) != 0) return fail("cannot sync", errno);
  // Some write errors surface only at close, so its result counts as part of the write.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(system_error("cannot close", path, err));
  }
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              core::ByteView content, mode_t mode) {
  // The temporary name lies in the same directory, since rename cannot cross file systems.
  auto temp = path;
  temp += ".tmp";
  if (auto written = write_new_file(temp, content, mode); !written) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(system_error("cannot rename onto", path, err));
  }
  return {};
}

std::expected<std::string, std::string> read_file_capped(const std::filesystem::path& path,
                                                         std::size_t cap) {
  auto content = read_capped(path, cap);
  if (!content) return std::unexpected(content.error());
  // The copy is a plain string that is not wiped, so secrets belong in read_secret_file.
  return std::string(content->text());
}

std::expected<core::SecretBytes, std::string> read_secret_file(const std::filesystem::path& path,
                                                               std::size_t cap) {
  return read_capped(path, cap);
}

}  // namespace tarnvale::devgate
