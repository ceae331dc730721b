// Clock tree, flash wait states and the core voltage range.
#include "hal_internal.h"

using namespace regs;
using hal_internal::poll;

namespace {

// HCLK divisors of the HPRE codes 8..15 (codes 0..7 divide by 1).
constexpr uint16_t HPRE_DIVISORS[8] = {2, 4, 8, 16, 64, 128, 256, 512};
static_assert(HPRE_DIVISORS[7] == 512);

// Flash wait states needed in Range 1 for a given HCLK.
constexpr uint32_t latency_for(uint32_t hclk) {
    if (hclk <= 24000000u) {
        return 0;
    }
    if (hclk <= 48000000u) {
        return 1;
    }
    return 2;
}
static_assert(latency_for(64000000u) == 2 && latency_for(16000000u) == 0);

constexpr uint32_t HCLK_MAX_RANGE1 = 64000000u;
constexpr uint32_t HCLK_MAX_RANGE2 = 16000000u;
constexpr uint32_t VCO_MIN = 64000000u;
constexpr uint32_t VCO_MAX = 344000000u;
constexpr uint32_t PLL_INPUT_MIN = 2660000u;
constexpr uint32_t PLLR_MAX = 64000000u;

uint32_t hsisys_hz() { return rcc::HSI16_HZ >> rcc::CR_HSIDIV.get(RCC->CR); }

// PLL R output from a PLLCFGR word; 0 if its source is not HSI16 (the board
// has no crystal, so HSE is not supported here).
uint32_t pllr_hz(uint32_t pllcfgr) {
    if (rcc::PLLCFGR_PLLSRC.get(pllcfgr) != rcc::PLLSRC_HSI16) {
        return 0;
    }
    const uint32_t vco = rcc::HSI16_HZ / (rcc::PLLCFGR_PLLM.get(pllcfgr) + 1u) * rcc::PLLCFGR_PLLN.get(pllcfgr);
    return vco / (rcc::PLLCFGR_PLLR.get(pllcfgr) + 1u);
}

// Frequency of a SYSCLK source code (SW/SWS); 0 for sources not supported here.
uint32_t sysclk_hz(uint32_t source) {
    switch (source) {
        case rcc::SW_HSISYS:
            return hsisys_hz();
        case rcc::SW_PLLRCLK:
            return pllr_hz(RCC->PLLCFGR);
        default:
            return 0;
    }
}

uint32_t hclk_hz(uint32_t sysclk, uint32_t hpre) { return hpre < 8u ? sysclk : sysclk / HPRE_DIVISORS[hpre - 8u]; }

// Range 1 unless Range 2 has been selected (Range 1 is the reset state).
bool in_range2() { return pwr::CR1_VOS.get(PWR->CR1) == pwr::VOS_RANGE2; }

HAL_StatusTypeDef set_latency(uint32_t latency) {
    FLASH->ACR = flash::ACR_LATENCY.set(FLASH->ACR, latency);
    // The new wait states are in force once they read back.
    return poll([=] { return flash::ACR_LATENCY.get(FLASH->ACR) == latency; }) ? HAL_OK : HAL_TIMEOUT;
}

HAL_StatusTypeDef hsi_config(const RCC_OscInitTypeDef& osc) {
    const uint32_t sws = rcc::CFGR_SWS.get(RCC->CFGR);
    if (osc.HSIState == RCC_HSI_OFF) {
        // HSI16 cannot stop while it drives the system clock or a running PLL.
        const bool pll_on_hsi = (RCC->CR & rcc::CR_PLLON) != 0u &&
                                rcc::PLLCFGR_PLLSRC.get(RCC->PLLCFGR) == rcc::PLLSRC_HSI16;
        if (sws == rcc::SW_HSISYS || pll_on_hsi) {
            return HAL_ERROR;
        }
        RCC->CR = RCC->CR & ~rcc::CR_HSION;
        return poll([] { return (RCC->CR & rcc::CR_HSIRDY) == 0u; }) ? HAL_OK : HAL_TIMEOUT;
    }
    if (osc.HSIState != RCC_HSI_ON || osc.HSIDiv > 7u || osc.HSICalibrationValue > 0x7Fu) {
        return HAL_ERROR;
    }
    RCC->ICSCR = rcc::ICSCR_HSITRIM.set(RCC->ICSCR, osc.HSICalibrationValue);
    RCC->CR = rcc::CR_HSIDIV.set(RCC->CR, osc.HSIDiv) | rcc::CR_HSION;
    if (!poll([] { return (RCC->CR & rcc::CR_HSIRDY) != 0u; })) {
        return HAL_TIMEOUT;
    }
    // The divider changes the core clock at once when HSISYS drives it.
    return sws == rcc::SW_HSISYS ? hal_internal::core_clock_update() : HAL_OK;
}

HAL_StatusTypeDef pll_config(const RCC_PLLInitTypeDef& pll) {
    if (pll.PLLState == RCC_PLL_NONE) {
        return HAL_OK;
    }
    if (pll.PLLState != RCC_PLL_OFF && pll.PLLState != RCC_PLL_ON) {
        return HAL_ERROR;
    }
    uint32_t word = 0;
    if (pll.PLLState == RCC_PLL_ON) {
        if (pll.PLLSource != RCC_PLLSOURCE_HSI || pll.PLLM > 7u || pll.PLLN < rcc::PLLN_MIN ||
            pll.PLLN > rcc::PLLN_MAX || pll.PLLP < 1u || pll.PLLP > 31u || pll.PLLQ < 1u || pll.PLLQ > 7u ||
            pll.PLLR < 1u || pll.PLLR > 7u) {
            return HAL_ERROR;
        }
        word = rcc::PLLCFGR_PLLSRC.val(pll.PLLSource) | rcc::PLLCFGR_PLLM.val(pll.PLLM) |
               rcc::PLLCFGR_PLLN.val(pll.PLLN) | rcc::PLLCFGR_PLLP.val(pll.PLLP) |
               rcc::PLLCFGR_PLLQ.val(pll.PLLQ) | rcc::PLLCFGR_PLLR.val(pll.PLLR) | rcc::PLLCFGR_PLLREN;
        const uint32_t input = rcc::HSI16_HZ / (pll.PLLM + 1u);
        const uint32_t vco = input * pll.PLLN;
        if (input < PLL_INPUT_MIN || vco < VCO_MIN || vco > VCO_MAX || pllr_hz(word) > PLLR_MAX) {
            return HAL_ERROR;
        }
    }
    if (rcc::CFGR_SWS.get(RCC->CFGR) == rcc::SW_PLLRCLK) {
        // The PLL drives the core: it may only be asked to stay as it is.
        const bool unchanged = pll.PLLState == RCC_PLL_ON && (RCC->CR & rcc::CR_PLLON) != 0u &&
                               RCC->PLLCFGR == word;
        return unchanged ? HAL_OK : HAL_ERROR;
    }
    // The dividers may only be written with the PLL stopped.
    RCC->CR = RCC->CR & ~rcc::CR_PLLON;
    if (!poll([] { return (RCC->CR & rcc::CR_PLLRDY) == 0u; })) {
        return HAL_TIMEOUT;
    }
    if (pll.PLLState == RCC_PLL_OFF) {
        return HAL_OK;
    }
    RCC->PLLCFGR = word;
    RCC->CR = RCC->CR | rcc::CR_PLLON;
    return poll([] { return (RCC->CR & rcc::CR_PLLRDY) != 0u; }) ? HAL_OK : HAL_TIMEOUT;
}

}  // namespace

namespace hal_internal {

HAL_StatusTypeDef core_clock_update(void) {
    const uint32_t cfgr = RCC->CFGR;
    SystemCoreClock = hclk_hz(sysclk_hz(rcc::CFGR_SWS.get(cfgr)), rcc::CFGR_HPRE.get(cfgr));
    return tick_start();
}

}  // namespace hal_internal

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
    if (VoltageScaling == PWR_REGULATOR_VOLTAGE_SCALE2) {
        // Range 2 carries at most 16 MHz: the clock must be lowered first.
        if (SystemCoreClock > HCLK_MAX_RANGE2) {
            return HAL_ERROR;
        }
        PWR->CR1 = pwr::CR1_VOS.set(PWR->CR1, pwr::VOS_RANGE2);
        return HAL_OK;
    }
    if (VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE1) {
        return HAL_ERROR;
    }
    PWR->CR1 = pwr::CR1_VOS.set(PWR->CR1, pwr::VOS_RANGE1);
    // The regulator has reached the new level when VOSF drops.
    return poll([] { return (PWR->SR2 & pwr::SR2_VOSF) == 0u; }) ? HAL_OK : HAL_TIMEOUT;
}

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
    if (RCC_OscInitStruct == nullptr) {
        return HAL_ERROR;
    }
    const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
    if ((osc.OscillatorType & ~RCC_OSCILLATORTYPE_HSI) != 0u) {
        return HAL_ERROR;  // only the internal oscillator exists on this board
    }
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0u) {
        const HAL_StatusTypeDef status = hsi_config(osc);
        if (status != HAL_OK) {
            return status;
        }
    }
    return pll_config(osc.PLL);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
    if (RCC_ClkInitStruct == nullptr || FLatency > flash::LATENCY_MAX) {
        return HAL_ERROR;
    }
    const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;
    const uint32_t known = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1;
    if ((clk.ClockType & ~known) != 0u || clk.AHBCLKDivider > 15u || clk.APB1CLKDivider > 7u) {
        return HAL_ERROR;
    }

    // The clock after the change, to check it against the wait states.
    const uint32_t cfgr = RCC->CFGR;
    const uint32_t source = (clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0u ? clk.SYSCLKSource
                                                                         : rcc::CFGR_SWS.get(cfgr);
    const uint32_t hpre = (clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0u ? clk.AHBCLKDivider : rcc::CFGR_HPRE.get(cfgr);
    const uint32_t new_hclk = hclk_hz(sysclk_hz(source), hpre);
    const uint32_t hclk_max = in_range2() ? HCLK_MAX_RANGE2 : HCLK_MAX_RANGE1;
    if (new_hclk == 0u || new_hclk > hclk_max || latency_for(new_hclk) > FLatency) {
        return HAL_ERROR;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0u) {
        const uint32_t ready = source == rcc::SW_PLLRCLK ? rcc::CR_PLLRDY : rcc::CR_HSIRDY;
        if ((RCC->CR & ready) == 0u) {
            return HAL_ERROR;
        }
    }

    // Speeding up: more wait states first, confirmed, then the faster clock.
    const uint32_t old_latency = flash::ACR_LATENCY.get(FLASH->ACR);
    if (FLatency > old_latency && set_latency(FLatency) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0u) {
        RCC->CFGR = rcc::CFGR_HPRE.set(RCC->CFGR, hpre);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0u) {
        RCC->CFGR = rcc::CFGR_SW.set(RCC->CFGR, source);
        if (!poll([=] { return rcc::CFGR_SWS.get(RCC->CFGR) == source; })) {
            return HAL_TIMEOUT;
        }
    }
    // Slowing down: the slower clock is in force, now fewer wait states.
    if (FLatency < old_latency && set_latency(FLatency) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0u) {
        RCC->CFGR = rcc::CFGR_PPRE.set(RCC->CFGR, clk.APB1CLKDivider);
    }
    return hal_internal::core_clock_update();
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
    if (PeriphClkInit == nullptr || (PeriphClkInit->PeriphClockSelection & ~RCC_PERIPHCLK_ADC) != 0u) {
        return HAL_ERROR;
    }
    if ((PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_ADC) != 0u) {
        // Code 3 is reserved.
        if (PeriphClkInit->AdcClockSelection > RCC_ADCCLKSOURCE_HSI) {
            return HAL_ERROR;
        }
        RCC->CCIPR = rcc::CCIPR_ADCSEL.set(RCC->CCIPR, PeriphClkInit->AdcClockSelection);
    }
    return HAL_OK;
}
