// SPDX-License-Identifier: Apache-2.0
// The oracle's entry points behind the golden set's function table.
#ifndef ZEL_TESTS_GOLDEN_ORACLE_H
#define ZEL_TESTS_GOLDEN_ORACLE_H

#include "golden.h"

// Calls oracle::img_proc, img_proc_ex and img_proc_ex_2; its result blocks are
// released with free.
golden_api golden_oracle_api();

#endif
