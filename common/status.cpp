/*
 * Defines the one shared transfer record and the fixed status texts its pointer names.
 */
#include "common/status.h"

TransferStatus transfer_status;

const char STATUS_OKAY[] = "Okay ";
const char STATUS_RETRY[] = "Retry";
const char STATUS_DONE[] = "Done!";
const char STATUS_ABORTED[] = "Aborted!";
const char STATUS_FLOW[] = "Flow ";
