#pragma once

namespace support {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later takes its place and gets standard input or output
// meant for the operator. To be called before anything else opens a file.
void OpenClosedStandardDescriptors();

// Flushes standard output. Returns 0, or the error number of the first write
// to it that failed, now or earlier (stdio drops what it could not write and
// keeps only a flag), or of a failure noted with NoteStdoutFailure.
int FlushStdout();

// Makes FlushStdout return `error` from now on, unless it has one already: for
// output that is lost although no write of it has failed yet.
void NoteStdoutFailure(int error);

// True when standard output is a pipe or socket that no one reads any more,
// which a write to it would meet with SIGPIPE and EPIPE.
bool StandardOutputReaderGone();

}  // namespace support
