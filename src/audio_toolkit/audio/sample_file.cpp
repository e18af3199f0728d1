#include "audio_toolkit/audio/sample_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace corvale::audio_toolkit::audio::sample_file {

namespace fs = std::filesystem;

namespace {

auto os_error(const fs::path& path, int err) { return fail("{}: {}", path.string(), std::strerror(err)); }

Result<> write_all(int fd, const char* data, size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<> write_samples(int fd, std::span<const float> samples, const fs::path& path) {
  if constexpr (std::endian::native == std::endian::little) {
    return write_all(fd, reinterpret_cast<const char*>(samples.data()), samples.size_bytes(), path);
  } else {
    constexpr size_t kBuffer = 2048;  // samples
    uint32_t buffer[kBuffer];
    for (size_t at = 0; at < samples.size(); at += kBuffer) {
      const size_t n = std::min(kBuffer, samples.size() - at);
      for (size_t i = 0; i < n; ++i) buffer[i] = __builtin_bswap32(std::bit_cast<uint32_t>(samples[at + i]));
      if (auto w = write_all(fd, reinterpret_cast<const char*>(buffer), n * 4, path); !w) return w;
    }
    return {};
  }
}

}  // namespace

Result<> write(const fs::path& path, std::span<const float> samples) {
  std::error_code ec;
  fs::remove(path, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(path, errno);
  auto written = write_samples(fd, samples, path);
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (!written) return written;
  if (closed) return os_error(path, closed);
  return {};
}

Result<Appended> append(const fs::path& path, std::vector<float>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_error(path, errno);
  const size_t start = out.size();
  struct stat st {};
  const size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  size_t bytes = 0;  // read past start
  while (true) {
    // Room for the whole file at once, and at least 64 KiB more if it grew since fstat.
    const size_t have = start * 4 + bytes;
    if (out.size() * 4 < have + 65536) out.resize((std::max(have + 65536, start * 4 + expected + 4) + 3) / 4);
    auto* base = reinterpret_cast<char*>(out.data());
    const ssize_t n = ::read(fd, base + have, out.size() * 4 - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      out.resize(start);
      return os_error(path, e);
    }
    if (n == 0) break;
    bytes += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(start + bytes / 4);
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = start; i < out.size(); ++i)
      out[i] = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(out[i])));
  }
  return Appended{bytes / 4, bytes % 4 != 0};
}

}  // namespace corvale::audio_toolkit::audio::sample_file
