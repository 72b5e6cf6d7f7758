#include "common/Hashmod.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

uint64_t HashmodSum64(std::string_view text) {
    constexpr size_t kMd5Size = 16;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // Only an exhausted heap or a crypto library without MD5 fails here; a made-up hash would put
    // the target into some other run's shard without a word.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != kMd5Size)
        throw std::runtime_error("MD5 is not available");
    uint64_t sum = 0;
    for (size_t i = kMd5Size - 8; i < kMd5Size; ++i) sum = (sum << 8) | digest[i];
    return sum;
}
