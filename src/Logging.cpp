#include "Zem/Print.h"
