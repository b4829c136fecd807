// Windows port names: COM1 to COM4 are the system's own, KARVEN_COMn names
// another port (a bare COMn gets the prefix that COM10 and above need), and
// the (base:irq) form is refused.
#include <gtest/gtest.h>

#include <string>

#include "platform/port_naming.h"
#include "tests/support/test_host.h"

namespace {

// One row per case: the port number asked for, the environment variable set before the call (with
// its value) or none, and the device name expected back.
struct NameCase {
    const char* what;
    PortSpec spec;
    const char* variable;  // the variable set for the case, or null
    const char* value;
    const char* device;
};

// Without a variable, or with an empty one, the port is the system's own COMn with the "\\.\"
// prefix. A bare COMn in the variable gets the prefix, for COM12 as for com3. Values that already
// have the prefix, network ports, COMX and COM0 come back unchanged. A variable for another number
// (KARVEN_COM2 while port 1 is asked for) is not read.
const NameCase name_cases[] = {
    {"COM1 by default", 1, nullptr, nullptr, "\\\\.\\COM1"},
    {"COM4 by default", 4, nullptr, nullptr, "\\\\.\\COM4"},
    {"a port above COM9", 2, "KARVEN_COM2", "COM12", "\\\\.\\COM12"},
    {"a port in small letters", 3, "KARVEN_COM3", "com3", "\\\\.\\com3"},
    {"a port already with its prefix", 1, "KARVEN_COM1", "\\\\.\\COM12", "\\\\.\\COM12"},
    {"a network port", 1, "KARVEN_COM1", "tcp://127.0.0.1:4001", "tcp://127.0.0.1:4001"},
    {"an empty variable", 1, "KARVEN_COM1", "", "\\\\.\\COM1"},
    {"another number's variable", 1, "KARVEN_COM2", "COM7", "\\\\.\\COM1"},
    {"no port number", 1, "KARVEN_COM1", "COMX", "COMX"},
    {"COM0, which no port is", 1, "KARVEN_COM1", "COM0", "COM0"},
    {"another device", 4, "KARVEN_COM4", "\\\\.\\CNCA0", "\\\\.\\CNCA0"},
};

// Lets a failing case show its description instead of a dump of the struct's bytes.
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.what; }

class PortNames : public ::testing::TestWithParam<NameCase> {
protected:
    // Unsets the case's variable so that it cannot reach a later case that expects the default
    // name.
    void TearDown() override {
        if (GetParam().variable != nullptr) unset_environment(GetParam().variable);
    }
};

TEST_P(PortNames, NameTheDevice) {
    const NameCase& c = GetParam();
    if (c.variable != nullptr) set_environment(c.variable, c.value);
    char device[512] = "";
    char error[512] = "";
    ASSERT_TRUE(port_device_name(c.spec, device, sizeof device, error, sizeof error)) << error;
    EXPECT_EQ(std::string(device), c.device);
}

// Test names may hold only letters, digits and underscores, so each case is named by its index,
// not by its description.
INSTANTIATE_TEST_SUITE_P(Windows, PortNames, ::testing::ValuesIn(name_cases),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

TEST(PortNames, AnIoAddressAndIrqAreRefusedWithWhatToDo) {
    char device[512] = "";
    char error[512] = "";
    // The port spec 0x43F8 is expected to appear as "(3F8:4)" at the head of the message.
    EXPECT_FALSE(port_device_name(0x43F8, device, sizeof device, error, sizeof error));
    EXPECT_EQ(std::string(error),
              "(3F8:4): Windows does not name its ports by I/O address and IRQ; use COM1 to "
              "COM4, or KARVEN_COM1=COMn for another port");
}

TEST(PortNames, TheStandardStreamsAreRefusedWithWhatToDo) {
    char device[512] = "";
    char error[512] = "";
    // The standard streams appear as "-" in the message.
    EXPECT_FALSE(
        port_device_name(PORT_STANDARD_STREAMS, device, sizeof device, error, sizeof error));
    EXPECT_EQ(std::string(error),
              "-: the line on standard input and output is not served on Windows; name a COM "
              "port (1 to 4, or KARVEN_COM1=COMn) or a network port");
}

TEST(PortNames, ALabelNamesThePortAndItsDevice) {
    // Ports 1 to 4 are labelled COMn and others in the (base:irq) form, as 0x32F8 becomes
    // "(2F8:3)". The device name follows in parentheses.
    EXPECT_EQ(port_label(1, "\\\\.\\COM1"), "COM1 (\\\\.\\COM1)");
    EXPECT_EQ(port_label(0x32F8, "\\\\.\\COM12"), "(2F8:3) (\\\\.\\COM12)");
}

}  // namespace
