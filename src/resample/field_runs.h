// SPDX-License-Identifier: Apache-2.0
// Choosing, at run time, one of the compiled forms of a bit-field kernel's
// run: `Run<Directions, Products>::run`, where bit j of Directions fixes
// the direction of channel j's shifts and Products whether the bytes are
// packed by multiplies.
#ifndef ZEL_RESAMPLE_FIELD_RUNS_H
#define ZEL_RESAMPLE_FIELD_RUNS_H

namespace zel {

template <template <int, bool> class Run, bool Products, int Directions = 0>
inline auto field_run(int directions) -> decltype(&Run<0, Products>::run) {
    if constexpr (Directions == 7)
        return &Run<7, Products>::run;
    else
        return directions == Directions ? &Run<Directions, Products>::run
                                        : field_run<Run, Products, Directions + 1>(directions);
}

template <template <int, bool> class Run>
inline auto field_run(int directions, bool products) -> decltype(&Run<0, false>::run) {
    return products ? field_run<Run, true>(directions & 7) : field_run<Run, false>(directions & 7);
}

}  // namespace zel

#endif
