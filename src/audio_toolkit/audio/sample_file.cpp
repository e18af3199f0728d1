/*
 * Converts between float samples in memory and their little-endian bytes on disk, using the memory
 * as it stands on a little-endian host and swapping bytes otherwise. Reading grows the caller's
 * vector, fills the new tail directly, then cuts it back to the whole samples that arrived, or to
 * its old length on an error.
 */
#include "audio_toolkit/audio/sample_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/fs.h"

namespace corvale::audio_toolkit::audio::sample_file {

namespace fs = std::filesystem;

namespace {

auto os_error(const fs::path& path, int err) { return fail("{}: {}", path.string(), std::strerror(err)); }

}  // namespace

Result<> write(const fs::path& path, std::span<const float> samples) {
  if constexpr (std::endian::native == std::endian::little) {
    return util::write_private_file(path, {reinterpret_cast<const char*>(samples.data()), samples.size_bytes()});
  } else {
    std::string bytes(samples.size_bytes(), '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
      const uint32_t swapped = __builtin_bswap32(std::bit_cast<uint32_t>(samples[i]));
      std::memcpy(bytes.data() + i * 4, &swapped, 4);
    }
    return util::write_private_file(path, bytes);
  }
}

Result<Appended> append(const fs::path& path, std::vector<float>& out) {
  const util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return os_error(path, errno);
  const int fd = file.get();
  const size_t start = out.size();
  struct stat st {};
  // A size hint for the first resize; 0 when fstat fails or reports no size, since the loop below
  // reads to the end of the file either way.
  const size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  size_t bytes = 0;  // read past start
  while (true) {
    // Room for the whole file at once, and at least 64 KiB more if it grew since fstat.
    const size_t have = start * 4 + bytes;
    if (out.size() * 4 < have + 65536) out.resize((std::max(have + 65536, start * 4 + expected + 4) + 3) / 4);
    auto* base = reinterpret_cast<char*>(out.data());
    // The resize above leaves at least 64 KiB free, so a return of 0 means end of file and not a
    // full buffer.
    const ssize_t n = ::read(fd, base + have, out.size() * 4 - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      out.resize(start);
      return os_error(path, e);
    }
    if (n == 0) break;
    bytes += static_cast<size_t>(n);
  }
  // Drops the spare room and a partial last sample: 10 bytes read give 2 samples, and cut_short is
  // set for the 2 bytes left over.
  out.resize(start + bytes / 4);
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = start; i < out.size(); ++i)
      out[i] = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(out[i])));
  }
  return Appended{bytes / 4, bytes % 4 != 0};
}

}  // namespace corvale::audio_toolkit::audio::sample_file
