/*
 * Writes texts, whole numbers and truth values in the notation; the container templates of the
 * header build on these for their elements.
 */
#include "Zem/Notation.h"

#include "Zem/Errors.h"

namespace zem {
namespace {

// Indexed by character code, so the order must stay.
const char* const kControlNames[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",  "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

std::string show(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    const bool nextIsDigit = i + 1 < text.size() && isDigit(text[i + 1]);
    if (ch > 127) {
      out += '\\';
      out += std::to_string(ch);
      // The empty escape ends the number: byte 200 before "5" gives \200\&5, where \2005 would
      // read as one number.
      if (nextIsDigit) out += "\\&";
    } else if (ch == 127) {
      out += "\\DEL";
    } else if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch >= 32) {
      out += static_cast<char>(ch);
    } else {
      out += '\\';
      out += kControlNames[ch];
      // Code 14 before "H" would otherwise spell \SOH, which is code 1.
      if (ch == 14 && i + 1 < text.size() && text[i + 1] == 'H') out += "\\&";
    }
  }
  out += '"';
  return out;
}

std::string show(int64_t n) { return std::to_string(n); }

std::string show(bool b) { return b ? "True" : "False"; }

}  // namespace zem
