// What a test asks of the system it runs on beyond the host seam, one file
// for each system, chosen by the build: test_host_posix.cpp,
// test_host_windows.cpp.
#pragma once

// The processor time this thread has used, in milliseconds: a wait that
// spins uses it up, one that sleeps hardly any.
double thread_cpu_ms();

// Sets or removes a variable of this process's environment, where the
// program's own readers of it (the port names) see it.
void set_environment(const char* name, const char* value);
void unset_environment(const char* name);
