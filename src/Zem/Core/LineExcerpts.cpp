#include "Zem/Core/LineExcerpts.h"

#include "Zem/Core/Redaction.h"

namespace zem {

namespace {

std::string leftOutMark(size_t bytes) {
  return "...[" + std::to_string(bytes) + " bytes left out]";
}

}  // namespace

std::string excerptForLines(std::string_view value) {
  if (value.size() <= lineExcerptBytes) return std::string(value);
  // The mark counts towards the bytes shown, so an excerpt is cut no further when it
  // passes the rule again (a form shown once for several lines).
  std::string mark = leftOutMark(value.size());
  while (true) {
    const size_t kept = lineExcerptBytes - mark.size();
    std::string fitting = leftOutMark(value.size() - kept);
    if (fitting.size() == mark.size()) return std::string(value.substr(0, kept)) + fitting;
    mark = std::move(fitting);
  }
}

OptFormFields formFieldsForLines(const OptFormFields& fields) {
  if (!fields) return std::nullopt;
  FormFields shown;
  shown.reserve(fields->size());
  for (const auto& [name, value] : *fields) {
    shown.emplace_back(excerptForLines(name), namesASecret(name) ? "..." : excerptForLines(value));
  }
  return shown;
}

}  // namespace zem
