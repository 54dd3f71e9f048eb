// The infomax worker thread: learns on each block the streaming loop reports in the spectrum ring
// and publishes the filters of the block before (live_state.h holds the hand-shake).
#pragma once

#include "livesep.h"
#include "types.h"

// Orders the outputs of every bin by the power of the source-0 image at the two microphones.
void SolvePerm_by_Power(C3D& W, C3D& Y, OPTION* opt, int block_start);

// Worker thread entry; arg is the OPTION record.
void* ICA_Thread(void* arg);
