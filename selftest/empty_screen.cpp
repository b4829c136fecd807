// KARVTEST's screen: the file service runs here without any output, so every
// event is ignored.
#include "screen/screen.h"

void screen(uint16_t, TransferStatus*) {}
