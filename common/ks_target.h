/* ks_target.h - a stretch of code compiled for another instruction set.
 *
 *   KS_TARGET_PUSH("avx2")
 *   ... functions ...
 *   KS_TARGET_POP
 *
 * compiles every function between the two for that instruction set (the caller
 * chooses at run time whether to call them), with g++'s target pragma or clang's
 * attribute pragma: clang ignores the former, and the fuzzers are built with it. */
#ifndef KS_TARGET_H
#define KS_TARGET_H

#define KS_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define KS_TARGET_PUSH(isa) KS_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define KS_TARGET_POP KS_PRAGMA(clang attribute pop)
#else
#define KS_TARGET_PUSH(isa) KS_PRAGMA(GCC push_options) KS_PRAGMA(GCC target(isa))
#define KS_TARGET_POP KS_PRAGMA(GCC pop_options)
#endif

#endif
