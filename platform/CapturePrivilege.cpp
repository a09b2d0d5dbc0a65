/*
 * Empties the calling thread's capability sets through libcap and reports whether CAP_NET_RAW is
 * in effect, turning a failed query or change into false.
 */
#include "platform/CapturePrivilege.h"

#include <sys/capability.h>
#include <sys/prctl.h>

bool CapturePrivilege::DropCapabilities() {
    // Both steps run even when the first fails; joining the calls with && would skip the prctl.
    const bool cleared = ClearCapabilities();
    const bool locked = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    return cleared && locked;
}

bool CapturePrivilege::ClearCapabilities() {
    cap_t none = cap_init();
    if (none == nullptr) {
        return false;
    }
    const bool cleared = cap_set_proc(none) == 0;
    cap_free(none);
    return cleared;
}

bool CapturePrivilege::CanCapture() {
    cap_t current = cap_get_proc();
    if (current == nullptr) {
        return false;
    }
    cap_flag_value_t value = CAP_CLEAR;
    const bool read = cap_get_flag(current, CAP_NET_RAW, CAP_EFFECTIVE, &value) == 0;
    cap_free(current);
    return read && value == CAP_SET;
}
