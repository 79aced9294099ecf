// Linked into the test programs of the ThreadSanitizer build only.
//
// QProcess starts its children with clone(CLONE_VM | CLONE_VFORK). The
// ThreadSanitizer runtime of this toolchain intercepts clone() and treats
// it as a fork: its child-side bookkeeping then runs in the parent's
// address space, drops the parent's lock history (every later lock looks
// unordered, so tests report races that are not there) and marks the parent
// as forked, so its next thread ends the program. A child that shares the
// address space only calls execve(), so the real clone() is enough; this
// definition takes precedence over the runtime's.

#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    using Clone = int (*)(int (*)(void *), void *, int, void *, ...);
    static const Clone real = reinterpret_cast<Clone>(dlvsym(RTLD_NEXT, "clone", "GLIBC_2.2.5"));
    va_list ap;
    va_start(ap, arg);
    auto *parentTid = va_arg(ap, pid_t *);
    void *tls = va_arg(ap, void *);
    auto *childTid = va_arg(ap, pid_t *);
    va_end(ap);
    return real(fn, stack, flags, arg, parentTid, tls, childTid);
}
