// The one rule for long values in what the proxy prints and writes to its text
// logs: a form value or a body shows at most lineExcerptBytes (Zem/Base/Limits.h)
// bytes: its start, followed by the count of the bytes left out. The page-load log
// is no line: it keeps what came whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Zem/Base/Limits.h"
#include "Zem/Core/UtilTypes.h"

namespace zem {

// `value` as a line may show it: whole when it has at most lineExcerptBytes bytes,
// else its start followed by "...[N bytes left out]", lineExcerptBytes bytes in
// all; an excerpt passes unchanged. Use it wherever a form value, a body or a page
// goes into a printed or logged line.
std::string excerptForLines(std::string_view value);

// Form fields as a line may show them: each name and value cut by excerptForLines,
// and the value of every field that names a secret (namesASecret) written "...".
// Only the short copy is made.
OptFormFields formFieldsForLines(const OptFormFields& fields);

}  // namespace zem
