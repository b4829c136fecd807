/*
 * Starts the program by passing main's arguments to karven_main and returning its ResultCode as
 * the exit status.
 */
#include "transfer/entry.h"

int main(int argc, char** argv) { return karven_main(argc, argv); }
