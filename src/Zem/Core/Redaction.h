// The one rule for secrets in what the proxy prints and logs, and the forms of form
// fields, URIs and request lines that follow it.
#pragma once

#include <string>
#include <string_view>

#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"

namespace zem {

// The one rule for secrets in what the proxy prints and logs: a form field or
// query parameter whose name contains "pass" (in any letter case) holds one.
bool namesASecret(std::string_view name);

// Form fields as they may appear in a log: the value of every field whose name
// contains "pass" (in any case) becomes "...". Use it wherever form fields go into
// a log line or a label.
OptFormFields redactFormFields(const OptFormFields& fields);

// Form-encoded text (a query without its "?", or a body) as it may appear in a
// log: split at "&", the value after the first "=" of every piece whose decoded
// name contains "pass" becomes "..."; every other byte stays as written.
std::string redactFormText(std::string_view text);

// A URI as it may appear in a log, a printed line or the page-load log: its
// written form (show), with the value of every query parameter whose decoded name
// contains "pass" written "..." (a browser's GET form carries its fields there).
// Use it wherever a URI goes into such a text; never for the wire.
std::string redactUri(const Uri& uri);

// A line of a request head as it may be quoted in a printed line, whether it
// parses or not. A header line ("Name: value") of Cookie, Authorization or
// Proxy-Authorization, or whose name contains "pass", shows its name only. In any
// other line the text after the first "?" is taken as a query, up to a last word
// starting "HTTP/" and the line end, and goes through redactFormText.
std::string redactHeadLine(std::string_view line);

}  // namespace zem
