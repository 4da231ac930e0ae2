// Document reader internals shared by the open step, the read loop and the
// dot-command handler.
#ifndef VW3_READER_READER_H
#define VW3_READER_READER_H

#include <cstdint>

#include "input/char_stream.h"
#include "interface/vw3proc.h"

// Read the rest of a layout line (after its 0xFA marker) into the working
// margin entry, committing it when it qualifies.
void store_margins(VwCharFile *cs, Vw3Proc *proc);

// Handle a dot line; the stream stands after its two full stops. Returns 0
// for a command that completes the line's meaning (third full stop,
// header, footer), 1 otherwise.
std::int32_t dot_command(VwCharFile *cs, Vw3Proc *proc);


#endif
