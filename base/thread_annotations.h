#pragma once

// Lock annotations that clang's -Wthread-safety checks; under g++ they document and expand to
// nothing.
#if defined(__clang__)
#define TUNELOV_TSA(x) __attribute__((x))
#else
#define TUNELOV_TSA(x)
#endif

#define GUARDED_BY(x) TUNELOV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TUNELOV_TSA(pt_guarded_by(x))
#define REQUIRES(...) TUNELOV_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TUNELOV_TSA(locks_excluded(__VA_ARGS__))
