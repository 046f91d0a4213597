#include "installer/config.h"

namespace installer {

std::string KubeconfigPath;

}  // namespace installer
