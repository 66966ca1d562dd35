// Atomic output files.
//
// An operation never writes its result straight to the path it was given. It
// writes into a temporary file, created exclusively under an unpredictable
// name, and renames that file onto the target once it is complete. The
// target therefore either keeps its earlier state or holds the whole output.
//
// `StagedOutput` (io/staged_output.h) is the one owner of such a file: its
// place, its descriptor and the 64 KiB buffer in front of it (an
// `OutputWriter`, io/output_writer.h). Write through `writer()`, then
// `move_into_place`; a staged output that was not moved into place closes
// and removes its file when it is released. `OutputTarget`
// (io/output_target.h) is the target, resolved once; io/output_names.h
// makes the temporary names.
//
// A staged file is readable and writable by its owner only until it has
// been renamed onto the target; only then, through the descriptor that is
// still open, does it get its final mode (0666 reduced by the process
// umask, or the mode the caller asked for). So no other user can read a
// staged byte in any placement, and a mode, set-user-ID bits included,
// lands on the file that was written, never on whatever another user put
// at the target's name meanwhile.
//
// A staged file is an unnamed file (O_TMPFILE) where the file system allows
// it, in the temporary directory as well as in the target's, and is linked
// under a temporary name in the target's directory only at the move: nobody
// can remove it from under a running operation, and a process killed before
// the move leaves nothing behind. Where the file system has no unnamed
// files it is created under a fresh temporary name.
//
// The temporary directory is "/dev/shm" when it exists, else $TMPDIR, else
// "/tmp". An output is staged there when that directory is on the target's
// file system, so that the rename takes it onto the target. Otherwise it is
// staged in the target's own directory from the start: a rename cannot
// cross file systems, and staging elsewhere would mean writing the output
// twice (once to the temporary directory, once as a copy beside the
// target) and, for /dev/shm, holding all of it in memory meanwhile.
//
// Either directory stands in for the other when a file cannot be created
// in it or a write finds its file system full; what was written so far
// moves along. A file that ends up on another file system than the target
// (staged in the temporary directory after all, or made by `create_at`) is
// copied into a second staged file in the target's directory at the move.
#pragma once

#include "io/output_names.h"
#include "io/output_target.h"
#include "io/output_writer.h"
#include "io/staged_output.h"
