// ADC1: set-up, channel sequence, and conversions into memory through DMA.
#include "hal_internal.h"

using namespace regs;
using hal_internal::poll;

namespace {

// Regulator start-up time before the ADC may be enabled.
constexpr uint32_t REGULATOR_STARTUP_US = 20;

bool is_adc1(const ADC_HandleTypeDef* hadc) { return hadc != nullptr && hadc->Instance == ADC1; }

// Writes a command bit of CR without writing back the command bits read.
void command(ADC_TypeDef* adc, uint32_t bit) { adc->CR = (adc->CR & ~adc::CR_COMMANDS) | bit; }

// Enabled and ready. ADEN may only be set with every other CR bit 0 except
// ADVREGEN, whose start-up time has passed by then.
HAL_StatusTypeDef enable(ADC_HandleTypeDef* hadc) {
    ADC_TypeDef* adc = hadc->Instance;
    if ((adc->CR & adc::CR_ADEN) != 0u) {
        return HAL_OK;
    }
    if ((adc->CR & adc::CR_COMMANDS) != 0u) {
        return HAL_ERROR;
    }
    adc->ISR = adc::ISR_ADRDY;  // w1c: a stale ready flag must not pass the wait
    command(adc, adc::CR_ADEN);
    if ((adc->CFGR1 & adc::CFGR1_AUTOFF) != 0u) {
        return HAL_OK;  // auto power-off never raises ADRDY
    }
    return poll([=] { return (adc->ISR & adc::ISR_ADRDY) != 0u; }) ? HAL_OK : HAL_TIMEOUT;
}

HAL_StatusTypeDef disable(ADC_TypeDef* adc) {
    if ((adc->CR & adc::CR_ADEN) == 0u) {
        return HAL_OK;
    }
    command(adc, adc::CR_ADDIS);
    return poll([=] { return (adc->CR & adc::CR_ADEN) == 0u; }) ? HAL_OK : HAL_TIMEOUT;
}

// A new channel selection is in force once CCRDY rises; it is written with
// the ADC enabled, where the flag is known to follow.
HAL_StatusTypeDef write_channels(ADC_TypeDef* adc, uint32_t chselr) {
    adc->ISR = adc::ISR_CCRDY;
    adc->CHSELR = chselr;
    return poll([=] { return (adc->ISR & adc::ISR_CCRDY) != 0u; }) ? HAL_OK : HAL_TIMEOUT;
}

HAL_StatusTypeDef stop_conversions(ADC_TypeDef* adc) {
    if ((adc->CR & adc::CR_ADSTART) == 0u) {
        return HAL_OK;
    }
    // ADSTP aborts the conversion in progress; ADSTART drops when it is done.
    command(adc, adc::CR_ADSTP);
    return poll([=] { return (adc->CR & adc::CR_ADSTART) == 0u; }) ? HAL_OK : HAL_ERROR;
}

ADC_HandleTypeDef* parent_adc(DMA_HandleTypeDef* hdma) { return static_cast<ADC_HandleTypeDef*>(hdma->Parent); }

// Reached from HAL_DMA_IRQHandler through the DMA handle's callbacks.
void dma_complete(DMA_HandleTypeDef* hdma) { HAL_ADC_ConvCpltCallback(parent_adc(hdma)); }
void dma_half_complete(DMA_HandleTypeDef* hdma) { HAL_ADC_ConvHalfCpltCallback(parent_adc(hdma)); }
void dma_error(DMA_HandleTypeDef* hdma) {
    ADC_HandleTypeDef* hadc = parent_adc(hdma);
    hadc->State = HAL_ADC_STATE_READY;
    HAL_ADC_ErrorCallback(hadc);
}

}  // namespace

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc) {
    if (!is_adc1(hadc)) {
        return HAL_ERROR;
    }
    const ADC_InitTypeDef& init = hadc->Init;
    const bool scan = init.ScanConvMode == ADC_SCAN_ENABLE;
    const bool continuous = init.ContinuousConvMode == ENABLE;
    const bool discontinuous = init.DiscontinuousConvMode == ENABLE;
    if ((continuous && discontinuous) || init.SamplingTimeCommon1 > 7u || init.SamplingTimeCommon2 > 7u ||
        (scan && (init.NbrOfConversion < 1u || init.NbrOfConversion > adc::SQ_SLOTS)) ||
        (init.ClockPrescaler & ~adc::CFGR2_CKMODE.mask()) != 0u ||
        (init.Resolution & ~adc::CFGR1_RES.mask()) != 0u || (init.DataAlign & ~adc::CFGR1_ALIGN) != 0u) {
        return HAL_ERROR;
    }
    if (hadc->State == HAL_ADC_STATE_RESET) {
        HAL_ADC_MspInit(hadc);  // clocks, pins, DMA channel
    }
    ADC_TypeDef* adc = hadc->Instance;
    if ((adc->CR & adc::CR_ADSTART) != 0u) {
        return HAL_BUSY;
    }
    // Clock mode and resolution may only change with the ADC off.
    if (disable(adc) != HAL_OK) {
        return HAL_TIMEOUT;
    }

    uint32_t cfgr1 = init.Resolution | init.DataAlign | (init.Overrun & adc::CFGR1_OVRMOD);
    if (scan) {
        cfgr1 |= adc::CFGR1_CHSELRMOD;  // the sequence follows the ranks
    }
    if (continuous) {
        cfgr1 |= adc::CFGR1_CONT;
    }
    if (discontinuous) {
        cfgr1 |= adc::CFGR1_DISCEN;
    }
    if (init.LowPowerAutoWait == ENABLE) {
        cfgr1 |= adc::CFGR1_WAIT;
    }
    if (init.LowPowerAutoPowerOff == ENABLE) {
        cfgr1 |= adc::CFGR1_AUTOFF;
    }
    if (init.ExternalTrigConvEdge != ADC_EXTERNALTRIGCONVEDGE_NONE) {
        cfgr1 |= (init.ExternalTrigConv & adc::CFGR1_EXTSEL.mask()) |
                 (init.ExternalTrigConvEdge & adc::CFGR1_EXTEN.mask());
    }
    if (init.DMAContinuousRequests == ENABLE) {
        cfgr1 |= adc::CFGR1_DMACFG;  // requests go on past the DMA's last transfer
    }
    uint32_t cfgr2 = init.ClockPrescaler | (init.TriggerFrequencyMode & adc::CFGR2_LFTRIG);
    if (init.OversamplingMode == ENABLE) {
        cfgr2 |= adc::CFGR2_OVSE | (init.Oversampling.Ratio & adc::CFGR2_OVSR.mask()) |
                 (init.Oversampling.RightBitShift & adc::CFGR2_OVSS.mask()) |
                 (init.Oversampling.TriggeredMode & adc::CFGR2_TOVS);
    }
    adc->CFGR1 = cfgr1;
    adc->CFGR2 = cfgr2;
    adc->SMPR = adc::SMPR_SMP1.val(init.SamplingTimeCommon1) | adc::SMPR_SMP2.val(init.SamplingTimeCommon2);

    if ((adc->CR & adc::CR_ADVREGEN) == 0u) {
        adc->CR = adc::CR_ADVREGEN;
        hal_internal::delay_us(REGULATOR_STARTUP_US);  // no flag tells the end of the start-up
    }
    if (enable(hadc) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    // An empty sequence (every slot an end mark) or an empty channel set,
    // filled by HAL_ADC_ConfigChannel.
    if (write_channels(adc, scan ? 0xFFFFFFFFu : 0u) != HAL_OK) {
        return HAL_TIMEOUT;
    }
    hadc->State = HAL_ADC_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig) {
    if (!is_adc1(hadc) || sConfig == nullptr) {
        return HAL_ERROR;
    }
    ADC_TypeDef* adc = hadc->Instance;
    const uint32_t channel = sConfig->Channel;
    const bool sequence = (adc->CFGR1 & adc::CFGR1_CHSELRMOD) != 0u;
    if ((adc->CR & adc::CR_ADSTART) != 0u || channel > adc::CHANNEL_MAX ||
        (sequence && (channel > adc::SQ_CHANNEL_MAX || sConfig->Rank >= adc::SQ_SLOTS)) ||
        (sConfig->SamplingTime != ADC_SAMPLINGTIME_COMMON_1 && sConfig->SamplingTime != ADC_SAMPLINGTIME_COMMON_2)) {
        return HAL_ERROR;
    }
    adc->SMPR = sConfig->SamplingTime == ADC_SAMPLINGTIME_COMMON_2 ? (adc->SMPR | adc::smpsel(channel))
                                                                   : (adc->SMPR & ~adc::smpsel(channel));
    uint32_t chselr = adc->CHSELR;
    if (sequence) {
        chselr = adc::sq_field(sConfig->Rank).set(chselr, channel);
        // Slots past the configured count end the sequence.
        for (uint32_t slot = hadc->Init.NbrOfConversion; slot < adc::SQ_SLOTS; ++slot) {
            chselr = adc::sq_field(slot).set(chselr, adc::SQ_END);
        }
    } else {
        chselr |= 1u << channel;
    }
    return write_channels(adc, chselr);
}

HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef* hadc, uint16_t* pData, uint32_t Length) {
    if (!is_adc1(hadc) || hadc->DMA_Handle == nullptr || pData == nullptr) {
        return HAL_ERROR;
    }
    ADC_TypeDef* adc = hadc->Instance;
    if ((adc->CR & adc::CR_ADSTART) != 0u) {
        return HAL_BUSY;
    }
    if (enable(hadc) != HAL_OK) {
        return HAL_ERROR;
    }
    adc->CFGR1 = adc->CFGR1 | adc::CFGR1_DMAEN;
    adc->ISR = adc::ISR_EOC | adc::ISR_EOS | adc::ISR_OVR;  // w1c

    DMA_HandleTypeDef* hdma = hadc->DMA_Handle;
    hdma->XferCpltCallback = dma_complete;
    hdma->XferHalfCpltCallback = dma_half_complete;
    hdma->XferErrorCallback = dma_error;
    const HAL_StatusTypeDef status = hal_internal::dma_start_it(
        hdma, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&adc->DR)),
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pData)), Length);
    if (status != HAL_OK) {
        return status;
    }
    hadc->State = HAL_ADC_STATE_BUSY;
    command(adc, adc::CR_ADSTART);  // software trigger: the sequence starts at rank 1
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Stop_DMA(ADC_HandleTypeDef* hadc) {
    if (!is_adc1(hadc)) {
        return HAL_ERROR;
    }
    ADC_TypeDef* adc = hadc->Instance;
    const HAL_StatusTypeDef status = stop_conversions(adc);
    if (hadc->DMA_Handle != nullptr) {
        hal_internal::dma_stop(hadc->DMA_Handle);
    }
    if (status != HAL_OK) {
        return status;
    }
    adc->CFGR1 = adc->CFGR1 & ~adc::CFGR1_DMAEN;
    hadc->State = HAL_ADC_STATE_READY;
    return HAL_OK;
}
