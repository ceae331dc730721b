// TIM2 as a PWM generator with a compare interrupt per period.
#include "hal_internal.h"

using namespace regs;

namespace {

constexpr uint32_t CR1_BASE_BITS = tim::CR1_DIR | tim::CR1_CMS.mask() | tim::CR1_CKD.mask() | tim::CR1_ARPE;

bool is_tim2(const TIM_HandleTypeDef* htim) { return htim != nullptr && htim->Instance == TIM2; }

// Channel index 0..3 of TIM_CHANNEL_1..4; CHANNELS if none.
uint32_t channel_index(uint32_t channel) {
    return (channel % 4u == 0u && channel / 4u < tim::CHANNELS) ? channel / 4u : tim::CHANNELS;
}

reg32& ccmr(TIM_TypeDef* timer, uint32_t index) { return index < 2u ? timer->CCMR1 : timer->CCMR2; }
reg32& ccr(TIM_TypeDef* timer, uint32_t index) { return (&timer->CCR1)[index]; }

HAL_StatusTypeDef base_config(TIM_HandleTypeDef* htim) {
    const TIM_Base_InitTypeDef& init = htim->Init;
    if ((init.CounterMode & ~(tim::CR1_DIR | tim::CR1_CMS.mask())) != 0u ||
        (init.ClockDivision & ~tim::CR1_CKD.mask()) != 0u || (init.AutoReloadPreload & ~tim::CR1_ARPE) != 0u ||
        init.Prescaler > tim::PSC_MAX) {
        return HAL_ERROR;
    }
    TIM_TypeDef* timer = htim->Instance;
    timer->CR1 = (timer->CR1 & ~CR1_BASE_BITS) | init.CounterMode | init.ClockDivision | init.AutoReloadPreload;
    timer->ARR = init.Period;
    timer->PSC = init.Prescaler;
    // The prescaler is buffered: an update event loads it now. Its update flag
    // (w0c) is dropped so that it does not read as a real overflow.
    timer->EGR = tim::EGR_UG;
    timer->SR = ~tim::UIF;
    return HAL_OK;
}

}  // namespace

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
    if (!is_tim2(htim)) {
        return HAL_ERROR;
    }
    if (htim->State == HAL_TIM_STATE_RESET) {
        HAL_TIM_Base_MspInit(htim);  // clock and interrupt
    }
    htim->State = HAL_TIM_STATE_BUSY;
    const HAL_StatusTypeDef status = base_config(htim);
    htim->State = HAL_TIM_STATE_READY;
    return status;
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) {
    if (!is_tim2(htim)) {
        return HAL_ERROR;
    }
    if (htim->State == HAL_TIM_STATE_RESET) {
        HAL_TIM_PWM_MspInit(htim);
    }
    htim->State = HAL_TIM_STATE_BUSY;
    const HAL_StatusTypeDef status = base_config(htim);
    htim->State = HAL_TIM_STATE_READY;
    return status;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* sClockSourceConfig) {
    if (!is_tim2(htim) || sClockSourceConfig == nullptr ||
        sClockSourceConfig->ClockSource != TIM_CLOCKSOURCE_INTERNAL) {
        return HAL_ERROR;  // only the internal clock is supported here
    }
    TIM_TypeDef* timer = htim->Instance;
    // Internal clock: slave mode off, no trigger, no external clock.
    timer->SMCR = timer->SMCR &
                  ~(tim::SMCR_SMS | tim::SMCR_TS | tim::SMCR_ETF | tim::SMCR_ETPS | tim::SMCR_ECE | tim::SMCR_ETP);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig) {
    if (!is_tim2(htim) || sMasterConfig == nullptr ||
        (sMasterConfig->MasterOutputTrigger & ~tim::CR2_MMS.mask()) != 0u ||
        (sMasterConfig->MasterSlaveMode & ~tim::SMCR_MSM) != 0u) {
        return HAL_ERROR;
    }
    TIM_TypeDef* timer = htim->Instance;
    timer->CR2 = (timer->CR2 & ~tim::CR2_MMS.mask()) | sMasterConfig->MasterOutputTrigger;
    timer->SMCR = (timer->SMCR & ~tim::SMCR_MSM) | sMasterConfig->MasterSlaveMode;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel) {
    const uint32_t index = channel_index(Channel);
    if (!is_tim2(htim) || sConfig == nullptr || index >= tim::CHANNELS || sConfig->OCMode > 0xFu ||
        sConfig->OCPolarity > TIM_OCPOLARITY_LOW || sConfig->OCFastMode > TIM_OCFAST_ENABLE) {
        return HAL_ERROR;
    }
    TIM_TypeDef* timer = htim->Instance;
    // The channel's mode may only change with its output off.
    timer->CCER = timer->CCER & ~tim::ccer_cce(index);

    // Output (CCxS = 00), the compare mode, fast mode as asked.
    uint32_t mode = ccmr(timer, index);
    mode &= ~(tim::ccmr_ccs(index).mask() | tim::ccmr_ocm(index).mask() | tim::ccmr_ocm3(index) |
              tim::ccmr_ocfe(index) | tim::ccmr_ocpe(index));
    mode |= tim::ccmr_ocm(index).val(sConfig->OCMode & 0x7u);
    if ((sConfig->OCMode & 0x8u) != 0u) {
        mode |= tim::ccmr_ocm3(index);
    }
    if (sConfig->OCFastMode == TIM_OCFAST_ENABLE) {
        mode |= tim::ccmr_ocfe(index);
    }
    ccmr(timer, index) = mode;

    uint32_t ccer = timer->CCER & ~(tim::ccer_ccp(index) | tim::ccer_ccnp(index));
    if (sConfig->OCPolarity == TIM_OCPOLARITY_LOW) {
        ccer |= tim::ccer_ccp(index);
    }
    timer->CCER = ccer;
    // The configured compare value goes in with the preload off, so it is in
    // force from the first period on; then the preload: every later value
    // takes effect at the next overflow.
    ccr(timer, index) = sConfig->Pulse;
    ccmr(timer, index) = mode | tim::ccmr_ocpe(index);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start_IT(TIM_HandleTypeDef* htim, uint32_t Channel) {
    const uint32_t index = channel_index(Channel);
    if (!is_tim2(htim) || index >= tim::CHANNELS) {
        return HAL_ERROR;
    }
    TIM_TypeDef* timer = htim->Instance;
    timer->DIER = timer->DIER | tim::ccif(index);  // CCxIE sits at the flag's position
    timer->CCER = timer->CCER | tim::ccer_cce(index);
    timer->CR1 = timer->CR1 | tim::CR1_CEN;
    htim->State = HAL_TIM_STATE_BUSY;
    return HAL_OK;
}

// Status flags are write-0-to-clear: writing the complement of one flag
// clears it and leaves the others (a 1 written has no effect).
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
    TIM_TypeDef* timer = htim->Instance;
    const uint32_t pending = timer->SR & timer->DIER;
    for (uint32_t index = 0; index < tim::CHANNELS; ++index) {
        const uint32_t flag = tim::ccif(index);
        if ((pending & flag) == 0u) {
            continue;
        }
        timer->SR = ~flag;
        htim->Channel = static_cast<HAL_TIM_ActiveChannel>(1u << index);
        if (tim::ccmr_ccs(index).get(ccmr(timer, index)) == 0u) {
            HAL_TIM_PWM_PulseFinishedCallback(htim);  // output compare: the pulse has ended
        }
        htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
    }
    // Events with no callback here are acknowledged so that they do not
    // hold the interrupt request up.
    const uint32_t others = pending & (tim::UIF | tim::TIF);
    if (others != 0u) {
        timer->SR = ~others;
    }
}
