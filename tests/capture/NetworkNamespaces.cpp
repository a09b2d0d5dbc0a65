/*
 * Builds two network namespaces joined by a veth pair, by moving the calling thread between them
 * and running `ip` and `sysctl` through the shell. Create makes the far namespace first and the
 * near one second, so the thread ends up in near. The three descriptors keep the namespaces alive
 * and serve as the way back into each. A command acts on whichever namespace the thread is in when
 * it starts, which is why RunFar wraps Run in InFar. When Create fails, the destructor still does
 * the cleaning up.
 */
#include "tests/capture/NetworkNamespaces.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/capability.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A network namespace belongs to a thread, so the path goes through thread-self; /proc/self would
// give that of the main thread. Returns -1 with errno set on failure, which Create turns into its
// message.
int OpenCurrentNamespace() {
    return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

// Looks at the effective set, the one the kernel checks. If the capabilities cannot be read, the
// answer is false, so the tests report a missing privilege.
bool HasCapability(cap_value_t capability) {
    cap_t caps = cap_get_proc();
    if (caps == nullptr) {
        return false;
    }
    cap_flag_value_t value = CAP_CLEAR;
    cap_get_flag(caps, capability, CAP_EFFECTIVE, &value);
    cap_free(caps);
    return value == CAP_SET;
}

} // namespace

std::string NetworkNamespaces::MissingPrivilege() {
    std::string missing;
    if (!HasCapability(CAP_NET_RAW)) {
        missing += "CAP_NET_RAW (packet sockets) ";
    }
    if (!HasCapability(CAP_SYS_ADMIN)) {
        missing += "CAP_SYS_ADMIN (private network namespaces) ";
    }
    // Each part ends in a space, so the text reads "capture tests need CAP_NET_RAW (packet
    // sockets) - run them as root" when only the first is missing.
    if (!missing.empty()) {
        missing = "capture tests need " + missing + "- run them as root";
    }
    return missing;
}

bool NetworkNamespaces::Create(std::string& why, bool ipv6) {
    // Opened before anything changes, so that the destructor can lead the thread back even when a
    // later step fails.
    originalFd = OpenCurrentNamespace();
    if (originalFd < 0) {
        why = std::string("cannot open the current network namespace: ") + std::strerror(errno);
        return false;
    }
    // The order matters: the first namespace becomes far and is held only by `farFd` once the
    // second unshare moves the thread on to near. The chain stops at the first failure, so errno
    // still belongs to that step.
    if (unshare(CLONE_NEWNET) != 0 || (farFd = OpenCurrentNamespace()) < 0 ||
        unshare(CLONE_NEWNET) != 0 || (nearFd = OpenCurrentNamespace()) < 0) {
        why = std::string("cannot make a network namespace: ") + std::strerror(errno);
        return false;
    }
    // `ip` runs in a process of its own and does not inherit the close-on-exec descriptor, so it
    // reaches the namespace through this process's entry in /proc.
    const std::string farPath =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(farFd);
    // Devices take these settings when they are made (or moved in), so they come first.
    const std::string settings =
        ipv6 ? "sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0 "
               "net.ipv6.conf.default.addr_gen_mode=1 net.ipv6.conf.default.accept_ra=0 "
               "net.ipv6.conf.default.router_solicitations=0 "
               "net.ipv6.conf.default.dad_transmits=0 "
               "net.ipv6.conf.default.mldv2_unsolicited_report_interval=1"
             : "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1";
    if (!Run(settings) || !RunFar(settings)) {
        why = "cannot set the namespaces' IPv6 settings: " + settings;
        return false;
    }
    // Both veth ends are made in near with fixed link-layer addresses, which the permanent IPv6
    // neighbour entries further down rely on.
    const char* steps[] = {
        "ip link set lo up",
        "ip link add rwk0 address 02:00:00:00:00:01 type veth peer name rwk1 address "
        "02:00:00:00:00:02",
        "ip addr add 198.18.0.1/24 dev rwk0",
        "ip link set rwk0 up",
    };
    for (const char* step : steps) {
        if (!Run(step)) {
            why = std::string("failed in the near namespace: ") + step;
            return false;
        }
    }
    if (!Run("ip link set rwk1 netns " + farPath)) {
        why = "cannot move the veth peer into the far namespace";
        return false;
    }
    // Set up only after the move, because a device that changes its namespace goes down and loses
    // its addresses.
    const char* farSteps[] = {
        "ip link set lo up",
        "ip addr add 198.18.0.2/24 dev rwk1",
        "ip link set rwk1 up",
    };
    for (const char* step : farSteps) {
        if (!RunFar(step)) {
            why = std::string("failed in the far namespace: ") + step;
            return false;
        }
    }
    if (!ipv6) {
        return true;
    }
    // Each end lists the other's addresses with the other's link-layer address, so these entries
    // and those in `farSteps6` must change together.
    const char* nearSteps6[] = {
        "ip addr add fd00:198:18::1/64 dev rwk0 nodad",
        "ip addr add fe80::1/64 dev rwk0 nodad",
        "ip -6 neigh replace fd00:198:18::2 lladdr 02:00:00:00:00:02 dev rwk0 nud permanent",
        "ip -6 neigh replace fe80::2 lladdr 02:00:00:00:00:02 dev rwk0 nud permanent",
    };
    for (const char* step : nearSteps6) {
        if (!Run(step)) {
            why = std::string("failed in the near namespace: ") + step;
            return false;
        }
    }
    const char* farSteps6[] = {
        "ip addr add fd00:198:18::2/64 dev rwk1 nodad",
        "ip addr add fe80::2/64 dev rwk1 nodad",
        "ip -6 neigh replace fd00:198:18::1 lladdr 02:00:00:00:00:01 dev rwk1 nud permanent",
        "ip -6 neigh replace fe80::1 lladdr 02:00:00:00:00:01 dev rwk1 nud permanent",
    };
    for (const char* step : farSteps6) {
        if (!RunFar(step)) {
            why = std::string("failed in the far namespace: ") + step;
            return false;
        }
    }
    // The listener reports of the new addresses go out within a few milliseconds (one per
    // group, repeated once); let them pass before any capture starts.
    usleep(300 * 1000);
    return true;
}

// Must run on the thread that called Create, since setns moves only the calling thread.
// Descriptors still at -1 are skipped, so an object whose Create never ran changes nothing.
NetworkNamespaces::~NetworkNamespaces() {
    if (originalFd >= 0) {
        setns(originalFd, CLONE_NEWNET);
        close(originalFd);
    }
    if (nearFd >= 0) {
        close(nearFd);
    }
    if (farFd >= 0) {
        close(farFd);
    }
}

// The shell inherits the namespace of the calling thread. Its output is discarded, so callers name
// the failed command themselves.
bool NetworkNamespaces::Run(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    const int status = std::system(quiet.c_str());
    // A shell that could not be started (-1) or was ended by a signal counts as failure, just like
    // a nonzero exit code.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool NetworkNamespaces::RunFar(const std::string& command) {
    return InFar([&] { return Run(command); });
}

// False before Create has made the namespace. The thread stays in far until EnterNear, which InFar
// calls even when its body throws.
bool NetworkNamespaces::EnterFar() {
    return farFd >= 0 && setns(farFd, CLONE_NEWNET) == 0;
}

bool NetworkNamespaces::EnterNear() {
    return nearFd >= 0 && setns(nearFd, CLONE_NEWNET) == 0;
}
