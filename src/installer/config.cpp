#include "installer/common.h"

namespace installer {

std::string KubeconfigPath;

}  // namespace installer
