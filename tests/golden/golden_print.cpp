// SPDX-License-Identifier: Apache-2.0
// Regenerates the table of expected golden digests from the oracle:
//
//   zel_golden_print tests/golden/golden_expected.c
//
// (or without an argument, to standard output). The build target
// zel_golden_update runs it on the checked-in file.
#include <cinttypes>
#include <cstdio>

#include "golden.h"
#include "golden_oracle.h"

// Writes a C source file in three parts: a fixed prologue, one row per golden case in golden_cases
// order, and a row count that the emitted code derives with sizeof. Opening with "w" empties the
// target before the first case runs, so the exit status tells whether the table is complete.
int main(int argc, char** argv) {
    FILE* out = argc > 1 ? std::fopen(argv[1], "w") : stdout;
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    const golden_api oracle = golden_oracle_api();
    std::fprintf(out,
                 "/*\n"
                 " * Expected results of the golden set (golden_cases.c), computed by the\n"
                 " * oracle in tests/oracle. Regenerate with the zel_golden_update target or\n"
                 " *   zel_golden_print tests/golden/golden_expected.c\n"
                 " * never by copying the library's own output.\n"
                 " */\n"
                 "#include \"golden.h\"\n\n"
                 "const struct golden_expected golden_expected_table[] = {\n");
    for (size_t i = 0; i < golden_case_count; ++i) {
        golden_result r;
        // Nonzero means only that a test buffer could not be allocated; a request the oracle
        // rejects still returns 0 and gets its row, with status 0.
        if (golden_run(&golden_cases[i], &oracle, &r) != 0) {
            std::fprintf(stderr, "%s: out of memory\n", golden_cases[i].name);
            return 1;
        }
        std::fprintf(out, "    {\"%s\", {%d, 0x%016" PRIx64 "ull, 0x%016" PRIx64 "ull}},\n",
                     golden_cases[i].name, r.status, r.bits_digest, r.header_digest);
    }
    std::fprintf(out,
                 "};\n\n"
                 "const size_t golden_expected_count =\n"
                 "    sizeof golden_expected_table / sizeof golden_expected_table[0];\n");
    // Buffered rows may reach the disk only at fclose, so a late write error can surface here.
    if (out != stdout && std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
