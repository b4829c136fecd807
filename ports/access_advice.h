// What a person can do about a serial device that refused them: apart from
// any I/O, so every combination of owner, group and mode can be checked.
#pragma once

#include <string>

// The device as the system reports it: who owns it, its group, and its
// permission bits.
struct DeviceAccess {
    const char* owner;        // the owner's user name
    const char* group;        // the group's name
    unsigned gid;             // the group's number (0: root)
    unsigned mode;            // the permission bits (0660)
    const char* kernel_name;  // the device's name in /dev ("ttyUSB0")
};

// Advice for a device whose open failed for want of permission, to follow
// "Permission denied; ". Joining the device's group is suggested only where
// that group may read and write it and is not root; otherwise the advice
// says that only its owner may open it and how such a device is usually
// given to a group (a udev rule). Empty where the bits let every user read
// and write it (something other than the bits refuses).
std::string device_access_advice(const DeviceAccess& device);
