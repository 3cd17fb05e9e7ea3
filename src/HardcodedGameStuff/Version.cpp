// The running version's tag and the latest one that the update server announces.
#include "HardcodedGameStuff.h"
#include "HardcodedGameStuff/Download.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

// Longer texts are no version, whatever their characters.
constexpr size_t longestTag = 99;

bool isWhitespace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0xA0;
}

bool isTagCharacter(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == '-';
}

}  // namespace

std::string current_version_tag() { return "v" + zem::programVersion; }

std::string validate_version_tag(const std::string& text) {
  std::string tag;
  for (char c : text)
    if (!isWhitespace(static_cast<unsigned char>(c))) tag += c;
  if (tag.size() < 2 || tag.size() > longestTag || tag[0] != 'v') return "?";
  for (size_t i = 1; i < tag.size(); ++i)
    if (!isTagCharacter(static_cast<unsigned char>(tag[i]))) return "?";
  return tag;
}

std::string latest_version_tag() {
  const std::string url = data_host_url(DataHost::UpdateServer, "/pelliway/latest-version");
  Downloaded answer = download_url(url);
  // An error page is no announcement, whatever it holds.
  if (answer.code != 200) return "?";
  return validate_version_tag(answer.body);
}

}  // namespace pelliway
