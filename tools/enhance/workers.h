// SPDX-License-Identifier: Apache-2.0
// The few services that batch mode needs from the system, behind one small
// interface for Linux and Windows: threads, the processor count, whether
// standard error is a terminal.
#ifndef ZEL_TOOLS_ENHANCE_WORKERS_H
#define ZEL_TOOLS_ENHANCE_WORKERS_H

namespace zel_tool {

// The number of processors this process may run on (at least 1).
int processor_count();

// Runs `work(context)` on `count` new threads and returns once all of them
// have ended; `idle(context)` runs on the calling thread meanwhile, again and
// again with a short sleep in between, and once more after the last thread has
// ended. Returns 0, or 1 when no thread could be started (then nothing ran);
// when only some start, those do all the work.
int run_workers(int count, void (*work)(void*), void (*idle)(void*), void* context);

// Whether standard error is a terminal.
bool stderr_is_terminal();

}  // namespace zel_tool

#endif
