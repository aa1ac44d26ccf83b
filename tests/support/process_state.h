// Resets everything the tool keeps for the whole process (peinfo, the -v and
// -x flags, getopt's scan position) so each test starts as a fresh process.
#pragma once

void reset_process_state();
