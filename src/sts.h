// Recorder status: the state of the recorder's state machine.
#pragma once

inline constexpr int STS_WAIT_TIME_FIX = 1;
inline constexpr int STS_REC_INIT = 3;
inline constexpr int STS_RECORDING = 4;
inline constexpr int STS_RECORD_OFF = 5;
inline constexpr int STS_WRITE_ERROR = 6;

void sts_init();
int sts_get();
void sts_set(int status);
// The label of the current status, always 13 characters; a constant string.
const char *sts_get_str();
