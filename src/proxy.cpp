#include "Zem/Print.h"

int main() {
  zem::printLine("Starting...");
  zem::printLine("Done! (main finished)");
  return 0;
}
