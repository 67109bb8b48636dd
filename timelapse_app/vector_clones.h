// SPDX-License-Identifier: GPL-3.0-or-later
// Marks a hot loop to be built twice on x86-64 Linux: for the baseline (SSE2) and for AVX2-class processors,
// the right one picked when the program loads. Elsewhere (the Arm build) the portable loop is vectorised as is.
#pragma once

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define TIMELAPSE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TIMELAPSE_VECTOR_CLONES
#endif
