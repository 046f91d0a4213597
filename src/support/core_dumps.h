#pragma once

namespace support {

// Keeps the secrets this process holds (the token, the API-key secret) out of
// core dumps: it becomes not dumpable, which also keeps other processes of the
// same user from attaching to it or reading its memory, and its core size
// limit becomes 0, which the kubectl children inherit (the apply reads the
// token from the manifest). To be called first of all, before the command
// line is read. A signal whose default action dumps core still ends the
// process, without the core.
void ForbidCoreDumps();

}  // namespace support
