// Clang's thread-safety attributes, so that the compiler checks which lock
// guards what (`clang -Wthread-safety`). Under other compilers every macro
// is empty. The lock types that carry them are in base/mutex.h.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void bump() REQUIRES(mu_);
//   void Bump() EXCLUDES(mu_);
//
// NO_THREAD_SAFETY_ANALYSIS turns the check off for one function; every use
// says in a comment why the analysis cannot follow it.
#pragma once

#if defined(__clang__)
#define RR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) RR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY RR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) RR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) RR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) RR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) RR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) RR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) RR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) RR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) RR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) RR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) RR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) RR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) RR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) RR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) RR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS RR_THREAD_ANNOTATION(no_thread_safety_analysis)
