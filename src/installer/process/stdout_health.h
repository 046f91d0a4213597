#pragma once

namespace installer {

// Flushes standard output and looks whether anyone still reads it: when its
// reader has gone, notes the lost output and records SIGPIPE as the
// interrupt, since the output the run has yet to print can reach no one (and
// an ignored SIGPIPE never brings one). Called where output is written: after
// our own lines, and before and after a child writes there.
void FlushStandardOutput();

}  // namespace installer
