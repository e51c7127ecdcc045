// The process entry point; everything it runs lives in melvar_core.
#include "core/main.h"

int main(int argc, char** argv) {
  return melvar::core::entryPoint(argc, argv);
}
