// Form decoding: request bodies and URI queries as name and value pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"

namespace zem {

// application/x-www-form-urlencoded decoding ("+" is a blank, %XX a byte).
FormFields decodeForm(std::string_view text);
// The same for one name or value, which may hold "&" and "=" as they are.
std::string decodeFormComponent(std::string_view text);
// The query pairs of a URI; nothing when it has no query.
std::optional<FormFields> getQueryParams(const Uri& uri);

}  // namespace zem
