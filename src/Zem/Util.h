// Small operations every subsystem uses: identification texts, regular
// expressions, digests, the session key, environment, data directories and
// query decoding. Each idea has its own header; this one gathers them.
#pragma once

#include <string>

#include "Zem/Core/Forms.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"
#include "Zem/Util/Digest.h"
#include "Zem/Util/Directories.h"
#include "Zem/Util/Regex.h"

namespace zem {

inline const std::string programVersion = "3.0alpha-3";
inline const std::string userAgent = "pelliway/" + programVersion;

inline bool stateAvailable(const RefType& ref) { return ref.stateloaded; }

}  // namespace zem
