#include "platform/Digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    // Only an unusable crypto library gets here; there is no sound digest to return.
    throw std::runtime_error("SHA-256 digest failed");
  }
  return digest;
}

}  // namespace platform
