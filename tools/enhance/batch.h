// SPDX-License-Identifier: Apache-2.0
// Batch mode of zel-enhance: many input files (folders stand for the image
// files in them) into one output folder, on several threads.
#ifndef ZEL_TOOLS_ENHANCE_BATCH_H
#define ZEL_TOOLS_ENHANCE_BATCH_H

#include <string>
#include <vector>

#include "enhance_file.h"

namespace zel_tool {

struct batch_summary {
    int done = 0;
    int failed = 0;
    int skipped = 0;
};

// Enhances every input into `output_dir` (created when missing), each output
// under its input's file name, with `threads` files at a time. A folder among
// the inputs stands for the BMP, PNG and JPEG files directly inside it, taken
// in name order; hidden files and subfolders are passed over, other files are
// skipped. An input whose output name another input already takes, or whose
// output would replace the input itself, is skipped. One file's failure does
// not stop the others. Reports on standard error: a progress bar on a
// terminal and a line per file otherwise, every failure and note on a line of
// its own, then a summary line. Returns 0 when no file failed, 1 otherwise.
// options.max_memory is the budget of each file on its own: `threads` files
// at once may together take that many times the budget.
int run_batch(const enhance_options& options, const std::vector<std::string>& inputs,
              const std::string& output_dir, int threads, batch_summary* summary);

}  // namespace zel_tool

#endif
