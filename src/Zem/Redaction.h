// The one rule for secrets in what the proxy prints and logs, and the forms of form
// fields and URIs that follow it.
#pragma once

#include <string>
#include <string_view>

#include "Zem/Uri.h"
#include "Zem/UtilTypes.h"

namespace zem {

// The one rule for secrets in what the proxy prints and logs: a form field or
// query parameter whose name contains "pass" (in any letter case) holds one.
bool namesASecret(std::string_view name);

// Form fields as they may appear in a log: the value of every field whose name
// contains "pass" (in any case) becomes "...". Use it wherever form fields go into
// a log line or a label.
OptFormFields redactFormFields(const OptFormFields& fields);

// A URI as it may appear in a log, a printed line or the page-load log: its
// written form (show), with the value of every query parameter whose decoded name
// contains "pass" written "..." (a browser's GET form carries its fields there).
// Use it wherever a URI goes into such a text; never for the wire.
std::string redactUri(const Uri& uri);

}  // namespace zem
