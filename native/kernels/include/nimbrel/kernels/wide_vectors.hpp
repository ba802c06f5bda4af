// NIMBREL_WIDE_VECTORS marks a hot function to be compiled twice, for AVX2 and
// for the baseline; the copy for the CPU at hand is chosen once when the
// library loads (through an ifunc, hence glibc).  Results do not depend on the
// copy where the function keeps the order of its additions.
#pragma once

#if defined(__x86_64__) && defined(__GLIBC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define NIMBREL_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef NIMBREL_WIDE_VECTORS
#define NIMBREL_WIDE_VECTORS
#endif
