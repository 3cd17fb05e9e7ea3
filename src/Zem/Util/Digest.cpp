#include "Zem/Util/Digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "Zem/Base/LastValue.h"
#include "Zem/Core/Errors.h"
#include "Zem/Util/Regex.h"

namespace zem {

namespace {

// Threads that nobody joins (a page-load row, a data-file check) may still take a
// digest while the process ends, and OpenSSL's exit handler would free its state
// under them. Left in place, that state goes with the process.
[[maybe_unused]] const bool digestsOutliveExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Looking the implementation up in the provider costs more than hashing a session
// id, so it is looked up once and kept for the life of the process.
const EVP_MD* md5Implementation() {
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md5;
}

}  // namespace

std::string md5String(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const EVP_MD* md5 = md5Implementation();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md5 || !ctx || EVP_DigestInit_ex(ctx.get(), md5, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    throw InternalError("MD5 digest unavailable");
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

std::optional<std::string> getSessionHash(const std::optional<std::string>& cookieHeader) {
  if (!cookieHeader) return std::nullopt;
  // A page asks for the hash of the same cookie several times over, on the page
  // worker and on its connection's thread: each thread keeps its last answer.
  thread_local LastValue<std::string, std::optional<std::string>> last;
  return last.get(*cookieHeader, [&]() -> std::optional<std::string> {
    auto matches = getMatches("PHPSESSID=([0-9a-z]+)", *cookieHeader);
    if (matches.size() == 1 && matches[0].size() == 1) return md5String(matches[0][0]);
    return std::nullopt;
  });
}

std::string withheldCookie(std::string_view cookie) {
  return std::string(cookie.substr(0, cookie.find('='))) + "=(withheld)";
}

}  // namespace zem
