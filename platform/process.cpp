/*
 * Ignores SIGXFSZ, so oversized writes fail rather than kill.
 */
#include "platform/process.h"

#include <csignal>

void file_limit_is_an_error() { std::signal(SIGXFSZ, SIG_IGN); }
