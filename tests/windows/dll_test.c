/*
 * Loads zel.dll the way a host program does and checks it against the
 * golden set:
 *   - the four functions are found by ordinal (1 to 4) and by name, and both
 *     lookups give the same address; ordinal 5 does not exist;
 *   - every golden case, called through __stdcall pointers found by ordinal,
 *     gives the expected status and digests, the failing requests (null
 *     header, 8-bit bitmap, inverted rectangle and the others) included;
 *   - ZEL_release_mem_proc(NULL) returns 0.
 * Prints one line per mismatch and exits with 1 on any, 0 otherwise.
 *
 *   dll_test.exe [path of zel.dll]
 */
#include <stdio.h>
#include <string.h>

#include <windows.h>

#include "golden.h"

static const char* const export_names[4] = {"ZEL_img_proc", "ZEL_img_proc_ex",
                                            "ZEL_img_proc_ex_2", "ZEL_release_mem_proc"};

static int failures = 0;

static void fail(const char* what, const char* detail) {
    printf("FAIL %s: %s\n", what, detail);
    ++failures;
}

static void check_digest(const char* name, const char* what, uint64_t got, uint64_t want) {
    if (got != want) {
        char detail[96];
        snprintf(detail, sizeof detail, "%s digest %016llx, expected %016llx", what,
                 (unsigned long long)got, (unsigned long long)want);
        fail(name, detail);
    }
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "zel.dll";
    FARPROC by_ordinal[4];
    struct golden_api api;
    HMODULE dll;
    size_t i;
    int checked = 0;

    dll = LoadLibraryA(path);
    if (!dll) {
        printf("FAIL LoadLibrary(%s): error %lu\n", path, (unsigned long)GetLastError());
        return 1;
    }

    for (i = 0; i < 4; ++i) {
        FARPROC by_name = GetProcAddress(dll, export_names[i]);
        by_ordinal[i] = GetProcAddress(dll, MAKEINTRESOURCEA(i + 1));
        if (!by_ordinal[i]) fail(export_names[i], "no export with its ordinal");
        if (!by_name) fail(export_names[i], "no export with its name");
        if (by_name != by_ordinal[i]) fail(export_names[i], "name and ordinal differ");
    }
    if (GetProcAddress(dll, MAKEINTRESOURCEA(5))) fail("ordinal 5", "exported");
    if (failures) {
        FreeLibrary(dll);
        return 1;
    }

    /* FARPROC to the typed pointers: through void* to keep the compiler quiet. */
    api.img_proc = (golden_img_proc_fn)(void*)by_ordinal[0];
    api.img_proc_ex = (golden_img_proc_ex_fn)(void*)by_ordinal[1];
    api.img_proc_ex_2 = (golden_img_proc_ex_2_fn)(void*)by_ordinal[2];
    api.release = (golden_release_fn)(void*)by_ordinal[3];

    if (api.release(NULL) != 0) fail("ZEL_release_mem_proc(NULL)", "nonzero result");

    for (i = 0; i < golden_case_count; ++i) {
        const struct golden_case* c = &golden_cases[i];
        const struct golden_expected* e = golden_find_expected(c->name);
        struct golden_result r;
        if (!e) {
            fail(c->name, "no expected result in the table");
            continue;
        }
        if (golden_run(c, &api, &r) != 0) {
            fail(c->name, "out of memory in the test");
            continue;
        }
        if (r.status != e->result.status) {
            char detail[64];
            snprintf(detail, sizeof detail, "status %d, expected %d", r.status, e->result.status);
            fail(c->name, detail);
        }
        check_digest(c->name, "bits", r.bits_digest, e->result.bits_digest);
        check_digest(c->name, "header", r.header_digest, e->result.header_digest);
        ++checked;
    }

    FreeLibrary(dll);
    printf("%s: %d golden cases, %d %s (%d-bit)\n", path, checked, failures,
           failures == 1 ? "failure" : "failures", (int)(sizeof(void*) * 8));
    return failures ? 1 : 0;
}
