// What every operation returns.
#pragma once

// Operations return 0 or a small negative status. Callers test only the low
// 16 bits, so a status with only high bits set still counts as success.
inline bool status_failed(int status) { return (status & 0xFFFF) != 0; }
