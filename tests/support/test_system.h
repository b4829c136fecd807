// What the tests ask of the system where Linux and Windows differ, chosen
// at link time: test_system_posix.cpp (in the test kit) or
// test_system_windows.cpp (in the Windows tests' build).
#pragma once

// The processor time the calling thread has used, in milliseconds: a wait
// that spins uses it up, one that sleeps hardly any.
double thread_cpu_ms();

// Sets the environment variable name to value for this process and the
// programs it starts.
void test_setenv(const char* name, const char* value);
// Removes it.
void test_unsetenv(const char* name);
