// Small operations every subsystem uses: identification texts, regular
// expressions, digests, the session key, environment, data directories and
// query decoding. Each idea has its own header; this one gathers them.
#pragma once

#include <string>

#include "Zem/Digest.h"
#include "Zem/Directories.h"
#include "Zem/Forms.h"
#include "Zem/Notation.h"
#include "Zem/Regex.h"
#include "Zem/Uri.h"
#include "Zem/UtilTypes.h"

namespace zem {

inline const std::string programVersion = "3.0alpha-3";
inline const std::string userAgent = "pelliway/" + programVersion;

inline bool stateAvailable(const RefType& ref) { return ref.stateloaded; }

}  // namespace zem
