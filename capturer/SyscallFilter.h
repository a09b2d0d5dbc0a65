#pragma once

#include <linux/filter.h>
#include <vector>

// The capture program's seccomp filter, installed once its set-up is done (socket opened and
// bound, ring mapped, capabilities dropped, status record written). From then on the process
// may only wait for the ring, read the clock and the socket's counters, write into its pipe
// and standard error, manage its own memory and end; any other system call kills the whole
// process (SECCOMP_RET_KILL_PROCESS). Even a process whose parsing were taken over can then
// neither send a frame (sendto, sendmsg, or write on the packet socket), nor change the socket
// (setsockopt, ioctl: promiscuous mode, a new filter), nor open, connect or run anything, nor
// map executable memory.
//
// The filter knows one architecture, the one it was built for (x86-64 or AArch64); a system
// call made through another calling convention (i386 int 0x80, x32) is killed as well.
class SyscallFilter final {
  public:
    // Sets no_new_privs (which the kernel requires for an unprivileged filter) and installs
    // Program() for the calling thread and the processes it starts; permanent. False with
    // errno on failure (EINVAL from a kernel without seccomp filters).
    static bool Install();

    // The classic BPF program Install loads, run by the kernel on struct seccomp_data.
    static std::vector<sock_filter> Program();
};
