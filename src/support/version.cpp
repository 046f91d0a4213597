#include "support/version.h"

#ifndef VELDRA_VERSION
#define VELDRA_VERSION "0.0.0-dev"
#endif

namespace support {

const char kVersion[] = VELDRA_VERSION;

}  // namespace support
