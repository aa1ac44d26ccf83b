// The one record of the run.
#include "pe/pe_info.h"

pe_info peinfo;
