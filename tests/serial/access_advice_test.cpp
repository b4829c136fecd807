// The advice for a device that refused the user, over the owners, groups and
// modes devices come with: joining a group only where that helps and is
// safe, a udev rule where only the owner may open the device.
#include <gtest/gtest.h>

#include <string>

#include "ports/access_advice.h"

namespace {

const std::string JOIN_DIALOUT =
    "the device belongs to group dialout: sudo usermod -aG dialout $USER, then log in again";

std::string owner_only(const char* owner, const char* mode, const char* group) {
    return std::string("only its owner, ") + owner + ", may open it (mode " + mode + ", group " +
           group +
           "): such a device is usually given to a group by a udev rule, for example in "
           "/etc/udev/rules.d/99-serial.rules: KERNEL==\"ttyUSB0\", GROUP=\"dialout\", "
           "MODE=\"0660\"; then join that group (sudo usermod -aG dialout $USER) and log in "
           "again";
}

TEST(AccessAdvice, JoinsAGroupOnlyWhereThatGroupMayReadAndWriteAndIsNotRoot) {
    const struct {
        const char* name;
        DeviceAccess device;
        std::string advice;
    } cases[] = {
        {"dialout may read and write", {"root", "dialout", 20, 0660, "ttyUSB0"}, JOIN_DIALOUT},
        {"setgid bits do not matter", {"root", "dialout", 20, 02660, "ttyUSB0"}, JOIN_DIALOUT},
        {"root only", {"root", "root", 0, 0600, "ttyUSB0"}, owner_only("root", "0600", "root")},
        {"group root may write",
         {"root", "root", 0, 0660, "ttyUSB0"},
         owner_only("root", "0660", "root")},
        {"group may only read",
         {"root", "dialout", 20, 0640, "ttyUSB0"},
         owner_only("root", "0640", "dialout")},
        {"group may only write",
         {"root", "tty", 5, 0620, "ttyUSB0"},
         owner_only("root", "0620", "tty")},
        {"a user's own device",
         {"alice", "alice", 1000, 0600, "ttyUSB0"},
         owner_only("alice", "0600", "alice")},
        {"everyone may read and write", {"root", "root", 0, 0666, "ttyUSB0"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(device_access_advice(c.device), c.advice) << c.name;
}

}  // namespace
