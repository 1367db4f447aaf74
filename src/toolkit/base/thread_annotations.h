// Annotations for Clang's thread-safety analysis (-Wthread-safety): which mutex guards a
// member, which locks a function needs held or takes itself. Under Clang they are checked at
// compile time; under other compilers they expand to nothing.
// The analysis knows a lock only through annotated types: use toolkit/base/mutex.h, not
// std::mutex with std::lock_guard, for anything guarded here.
// Thread safety: compile-time only; no runtime effect.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE_(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE_(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE_(capability(x))
// On a class: its objects hold a lock from construction to destruction (or to an unlock).
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE_(scoped_lockable)

// On a member: read with the lock held, shared or exclusive; written with it held exclusive.
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE_(guarded_by(x))
// On a pointer member: the same for what it points to.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE_(pt_guarded_by(x))

// On a function: the caller holds the locks (exclusive, or at least shared).
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) THREAD_ANNOTATION_ATTRIBUTE_(requires_shared_capability(__VA_ARGS__))
// On a function: the caller does not hold the locks (the function takes them).
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE_(locks_excluded(__VA_ARGS__))

// On a function: it takes or gives back the locks (none named: the object itself).
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) THREAD_ANNOTATION_ATTRIBUTE_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) THREAD_ANNOTATION_ATTRIBUTE_(release_shared_capability(__VA_ARGS__))
// On a function: it takes the locks when it returns the first argument.
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE_(try_acquire_capability(__VA_ARGS__))

// On a function: not checked. For code whose locking the analysis cannot follow; say why.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE_(no_thread_safety_analysis)
