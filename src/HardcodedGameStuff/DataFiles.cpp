#include "HardcodedGameStuff/DataFiles.h"

namespace pelliway {

void update_data_files() {}

}  // namespace pelliway
