#include "capturer/SyscallFilter.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "SyscallFilter knows x86-64 and AArch64 only"
#endif

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;

constexpr std::uint32_t kArchAt = offsetof(seccomp_data, arch);
constexpr std::uint32_t kNumberAt = offsetof(seccomp_data, nr);

// Offset of the low 32 bits of argument `index` (args[] are 64-bit): every argument checked
// here is an int (a descriptor, mmap's prot), of which the kernel reads the low half only.
constexpr std::uint32_t LowHalfOf(std::size_t index) {
    const std::uint32_t at = offsetof(seccomp_data, args) + index * sizeof(std::uint64_t);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return at;
#else
    return at + sizeof(std::uint32_t);
#endif
}

// System calls allowed whatever their arguments, and why the capture loop makes them. Those
// an architecture lacks (AArch64 has no poll or time) are left out by their missing numbers.
constexpr long kAllowed[] = {
#ifdef __NR_poll
    __NR_poll, // the ring, the wake-up eventfd and the pipe's hang-up (CaptureSocket)
#endif
    __NR_ppoll,           // poll() on AArch64
    __NR_restart_syscall, // a poll with a time-out resumed after SIGSTOP/SIGCONT
    __NR_getsockopt,      // PACKET_STATISTICS, SO_ERROR: reads, changes nothing
    __NR_clock_gettime,   // record seconds and flush points, when the vDSO falls back
#ifdef __NR_gettimeofday
    __NR_gettimeofday,
#endif
#ifdef __NR_time
    __NR_time, // std::time
#endif
    __NR_rt_sigreturn,   // the end of the SIGUSR1 handler
    __NR_rt_sigprocmask, // signal masks the C library may set around its own work
    __NR_brk,            // the allocator's heap
    __NR_munmap,
    __NR_mremap,  // realloc of large blocks; cannot add PROT_EXEC
    __NR_madvise, // the allocator giving pages back
    __NR_futex,   // the runtimes' locks (one thread: uncontended, rarely reached)
    __NR_close,   // the socket, eventfd and pipe at the end
    __NR_exit,
    __NR_exit_group,
};

// System calls allowed only for some arguments; each has its block of instructions below.
// write: standard output (the records) and standard error only, since a write on the packet
// socket sends a frame; writev likewise (the C library's fatal messages). mmap and mprotect:
// the allocator's memory, never executable.
constexpr long kWrite = __NR_write;
constexpr long kWritev = __NR_writev;
constexpr long kMmap = __NR_mmap;
constexpr long kMprotect = __NR_mprotect;

} // namespace

std::vector<sock_filter> SyscallFilter::Program() {
    std::vector<sock_filter> p;
    const auto op = [&p](std::uint16_t code, std::uint32_t k) { p.push_back({code, 0, 0, k}); };
    // Jumps are relative to the next instruction; every one here is short and forward.
    const auto jump = [&p](std::uint16_t test, std::uint32_t k, std::uint8_t ifTrue,
                           std::uint8_t ifFalse) {
        p.push_back({static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), ifTrue, ifFalse, k});
    };

    // A system call number means something only with its architecture's table.
    op(BPF_LD | BPF_W | BPF_ABS, kArchAt);
    jump(BPF_JEQ, kArchitecture, 1, 0);
    op(BPF_RET | BPF_K, kKill);
    op(BPF_LD | BPF_W | BPF_ABS, kNumberAt);
#if defined(__x86_64__)
    // x32 calls share the architecture value and differ by this bit of the number.
    jump(BPF_JGE, __X32_SYSCALL_BIT, 0, 1);
    op(BPF_RET | BPF_K, kKill);
#endif
    for (const long number : kAllowed) {
        jump(BPF_JEQ, static_cast<std::uint32_t>(number), 0, 1);
        op(BPF_RET | BPF_K, kAllow);
    }

    // write and writev on fd 1 or 2. The block skipped for other numbers: 5 instructions.
    jump(BPF_JEQ, static_cast<std::uint32_t>(kWrite), 1, 0);
    jump(BPF_JEQ, static_cast<std::uint32_t>(kWritev), 0, 5);
    op(BPF_LD | BPF_W | BPF_ABS, LowHalfOf(0));
    jump(BPF_JEQ, STDOUT_FILENO, 2, 0);
    jump(BPF_JEQ, STDERR_FILENO, 1, 0);
    op(BPF_RET | BPF_K, kKill);
    op(BPF_RET | BPF_K, kAllow);

    // mmap and mprotect without PROT_EXEC (prot is their third argument): 4 instructions each.
    for (const long number : {kMmap, kMprotect}) {
        jump(BPF_JEQ, static_cast<std::uint32_t>(number), 0, 4);
        op(BPF_LD | BPF_W | BPF_ABS, LowHalfOf(2));
        jump(BPF_JSET, PROT_EXEC, 0, 1);
        op(BPF_RET | BPF_K, kKill);
        op(BPF_RET | BPF_K, kAllow);
    }

    op(BPF_RET | BPF_K, kKill);
    return p;
}

bool SyscallFilter::Install() {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    std::vector<sock_filter> program = Program();
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}
