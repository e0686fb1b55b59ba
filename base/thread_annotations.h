/*
 * Wraps clang's thread-safety attributes in macros that all go through TUNELOV_TSA, so the choice
 * of compiler is made in one place.
 */
#pragma once

// Lock annotations that clang's -Wthread-safety checks; under g++ they document and expand to
// nothing.
#if defined(__clang__)
#define TUNELOV_TSA(x) __attribute__((x))
#else
#define TUNELOV_TSA(x)
#endif

#define GUARDED_BY(x) TUNELOV_TSA(guarded_by(x))
// Guards the data a pointer points to, whereas GUARDED_BY covers the member itself; a pointer may
// need both.
#define PT_GUARDED_BY(x) TUNELOV_TSA(pt_guarded_by(x))
#define REQUIRES(...) TUNELOV_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TUNELOV_TSA(locks_excluded(__VA_ARGS__))
#define CAPABILITY(x) TUNELOV_TSA(capability(x))
#define SCOPED_CAPABILITY TUNELOV_TSA(scoped_lockable)
#define ACQUIRE(...) TUNELOV_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TUNELOV_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TUNELOV_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TUNELOV_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS TUNELOV_TSA(no_thread_safety_analysis)
