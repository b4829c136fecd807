#include "ports/access_advice.h"

#include <cstdio>

std::string device_access_advice(const DeviceAccess& d) {
    constexpr unsigned GROUP_READ_WRITE = 060, OTHER_READ_WRITE = 06;
    if ((d.mode & OTHER_READ_WRITE) == OTHER_READ_WRITE) return {};
    const std::string group = d.group;
    if ((d.mode & GROUP_READ_WRITE) == GROUP_READ_WRITE && d.gid != 0)
        return "the device belongs to group " + group + ": sudo usermod -aG " + group +
               " $USER, then log in again";
    // Joining root, or a group that may not write, would not help (or would
    // give away far more than the device).
    char bits[8];
    std::snprintf(bits, sizeof bits, "%04o", d.mode & 07777);
    return std::string("only its owner, ") + d.owner + ", may open it (mode " + bits + ", group " +
           group +
           "): such a device is usually given to a group by a udev rule, for example in "
           "/etc/udev/rules.d/99-serial.rules: KERNEL==\"" +
           d.kernel_name +
           "\", GROUP=\"dialout\", MODE=\"0660\"; then join that group (sudo usermod -aG "
           "dialout $USER) and log in again";
}
