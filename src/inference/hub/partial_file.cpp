/*
 * Writes a file under a temporary name and gives it its final name by a hard link once it is
 * complete. The state holds the descriptor, the temporary path and an optional digest, and its
 * destructor cleans up whatever step was reached. Bytes go in by append, by its halves, or by a
 * kernel copy that falls back to a buffer; publish closes the file and must come after the last of
 * them.
 */
#include "inference/hub/partial_file.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os_error.h"

namespace kel::inference::hub {

namespace fs = std::filesystem;

// Owns the descriptor, the digest and the temporary name. An fd of -1 means closed, an empty
// temp_path means nothing to remove, and a null sha means the file is not hashed.
struct PartialFile::State {
  fs::path final_path;
  std::string temp_path;
  int fd = -1;
  EVP_MD_CTX* sha = nullptr;
  bool published = false;

  ~State() {
    if (fd >= 0) ::close(fd);
    if (!published && !temp_path.empty()) ::unlink(temp_path.c_str());
    EVP_MD_CTX_free(sha);
  }
};

PartialFile::PartialFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PartialFile::PartialFile(PartialFile&&) noexcept = default;
PartialFile& PartialFile::operator=(PartialFile&&) noexcept = default;
PartialFile::~PartialFile() = default;

Result<PartialFile> PartialFile::create(const fs::path& final_path, bool hashed) {
  auto state = std::make_unique<State>();
  state->final_path = final_path;
  std::string name = ".";
  name += final_path.filename().native();
  name += ".incomplete-XXXXXX";
  // The temporary file sits in the final directory because link() works only within one file
  // system. mkostemp replaces the X's in this string, so temp_path then holds the real name.
  state->temp_path = (final_path.parent_path() / name).string();
  state->fd = ::mkostemp(state->temp_path.data(), O_CLOEXEC);
  if (state->fd < 0) {
    // No file was made, so the destructor must find no name to unlink.
    state->temp_path.clear();
    return Err(core::os_error_text(errno));
  }
  ::fchmod(state->fd, 0644);
  if (!hashed) return PartialFile(std::move(state));
  state->sha = EVP_MD_CTX_new();
  if (state->sha == nullptr || EVP_DigestInit_ex(state->sha, EVP_sha256(), nullptr) != 1)
    return Err(std::string("cannot start a SHA-256 digest"));
  return PartialFile(std::move(state));
}

Status PartialFile::append(std::string_view bytes) {
  hash(bytes);
  return write(bytes);
}

// Touches only the digest while write touches only the descriptor, which is what lets the two run
// at once.
void PartialFile::hash(std::string_view bytes) {
  if (state_->sha != nullptr) EVP_DigestUpdate(state_->sha, bytes.data(), bytes.size());
}

Status PartialFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(state_->fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(core::os_error_text(errno));
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status PartialFile::append_file(int source) {
  for (;;) {
    // Null offsets make the kernel advance both files' own positions, so the buffer loop below
    // continues where this one stopped, even after a partial copy.
    const ssize_t n = ::copy_file_range(source, nullptr, state_->fd, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL)
      return Err(core::os_error_text(errno));
    break;  // no in-kernel copy between these files: copy through a buffer
  }
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(core::os_error_text(errno));
    if (n == 0) return {};
    if (auto written = append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written)
      return written;
  }
}

std::string PartialFile::sha256_hex() const {
  if (state_->sha == nullptr) return {};
  // Finalizing ends a digest context, so a copy is finalized and the original can take more bytes.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, state_->sha);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy, digest, &length);
  EVP_MD_CTX_free(copy);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits come first: byte 0x3f gives "3f", and 32 bytes give 64 digits.
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 15]);
  }
  return hex;
}

Result<bool> PartialFile::publish() {
  State& s = *state_;
  // The descriptor is set to -1 before the result is known, so a failed close is not repeated by
  // the destructor.
  if (::close(std::exchange(s.fd, -1)) != 0) return Err(core::os_error_text(errno));
  // link() never replaces: the first complete file under the final name wins.
  if (::link(s.temp_path.c_str(), s.final_path.c_str()) != 0) {
    // published stays false here, so the destructor removes the temporary file.
    if (errno == EEXIST) return false;
    return Err(core::os_error_text(errno));
  }
  s.published = true;
  ::unlink(s.temp_path.c_str());
  return true;
}

void PartialFile::discard() {
  State& s = *state_;
  if (s.fd >= 0) ::close(std::exchange(s.fd, -1));
  if (!s.published && !s.temp_path.empty()) ::unlink(s.temp_path.c_str());
  // With the name cleared, a second discard or the destructor finds nothing to unlink.
  s.temp_path.clear();
}

Status copy_file_no_replace(const fs::path& source, const fs::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Err(core::os_error_text(errno));
  // Unhashed, since bytes copied inside the kernel never reach the digest.
  auto out = PartialFile::create(destination, false);
  Status copied = out ? out->append_file(in) : Status(Err(out.error()));
  ::close(in);
  if (!copied) return copied;
  // A false result, meaning the destination already exists, counts as success; only an error is
  // passed on.
  auto placed = out->publish();
  if (!placed) return Err(placed.error());
  return {};
}

}  // namespace kel::inference::hub
