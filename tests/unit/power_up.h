// Puts the settings that change at run time back to their power-up values, so
// every test starts from a freshly reset instrument.
#pragma once

#include "generator.h"
#include "settings.h"

namespace test_support {

inline void power_up_settings() {
    Mode = 0;
    Channal = 0;
    T_interval_Now_Count = 0;
    T_interval_Now_Count0 = 0;
    V_interval_Now_Count = 0;
    pwm_a = 0;
    flag_refresh = 0;
    FlagFFT = 0;
    pwm_count = 0;
}

}  // namespace test_support
