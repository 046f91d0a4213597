#pragma once

namespace support {

// The program's version, stamped in by the build; "0.0.0-dev" when it is not.
extern const char kVersion[];

}  // namespace support
