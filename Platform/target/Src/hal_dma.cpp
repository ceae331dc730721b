// DMA1 channels with their request multiplexer, and the channel interrupt.
#include "hal_internal.h"

using namespace regs;

namespace {

// Channel number 0..4 (DMA1 channel 1..5) of a handle; CHANNELS if not a
// channel. A compare per channel: no division in the interrupt path.
uint32_t channel_index(const DMA_Channel_TypeDef* channel) {
    for (uint32_t index = 0; index < dma::CHANNELS; ++index) {
        if (channel == DMA1_Channel1 + index) {
            return index;
        }
    }
    return dma::CHANNELS;
}

// Flags of the channel in DMA ISR / IFCR.
constexpr uint32_t flags(uint32_t flag, uint32_t index) { return flag << (4u * index); }

// DMAMUX channel x feeds DMA1 channel x + 1.
DMAMUX_Channel_TypeDef* mux_channel(uint32_t index) { return DMAMUX1_Channel0 + index; }

constexpr uint32_t CONFIG_BITS = dma::CCR_DIR | dma::CCR_CIRC | dma::CCR_PINC | dma::CCR_MINC |
                                 dma::CCR_PSIZE.mask() | dma::CCR_MSIZE.mask() | dma::CCR_PL.mask();

}  // namespace

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr) {
        return HAL_ERROR;
    }
    const uint32_t index = channel_index(hdma->Instance);
    const DMA_InitTypeDef& init = hdma->Init;
    const uint32_t config = init.Direction | init.PeriphInc | init.MemInc | init.PeriphDataAlignment |
                            init.MemDataAlignment | init.Mode | init.Priority;
    if (index >= dma::CHANNELS || (config & ~CONFIG_BITS) != 0u ||
        init.Request > dma::MUX_DMAREQ_ID.mask() || dma::CCR_PSIZE.get(config) == 3u ||
        dma::CCR_MSIZE.get(config) == 3u) {
        return HAL_ERROR;
    }
    DMA_Channel_TypeDef* channel = hdma->Instance;
    // The configuration bits are read-only while the channel runs.
    channel->CCR = 0;
    channel->CCR = config;
    mux_channel(index)->CCR = dma::MUX_DMAREQ_ID.val(init.Request);
    DMA1->IFCR = flags(dma::FLAG_ALL, index);
    hdma->State = HAL_DMA_STATE_READY;
    return HAL_OK;
}

namespace hal_internal {

HAL_StatusTypeDef dma_start_it(DMA_HandleTypeDef* hdma, uint32_t src, uint32_t dst, uint32_t length) {
    const uint32_t index = channel_index(hdma->Instance);
    if (index >= dma::CHANNELS || length == 0u || length > dma::CNDTR_MAX) {
        return HAL_ERROR;
    }
    DMA_Channel_TypeDef* channel = hdma->Instance;
    const uint32_t config = channel->CCR & CONFIG_BITS & ~dma::CCR_EN;
    channel->CCR = config;  // stopped, so the addresses and count can be written
    DMA1->IFCR = flags(dma::FLAG_ALL, index);
    const bool to_memory = (config & dma::CCR_DIR) == 0u;
    channel->CPAR = to_memory ? src : dst;
    channel->CMAR = to_memory ? dst : src;
    channel->CNDTR = length;
    // Channel, then its request line, then enable.
    mux_channel(index)->CCR = dma::MUX_DMAREQ_ID.val(hdma->Init.Request);
    uint32_t irqs = dma::CCR_TCIE | dma::CCR_TEIE;
    if (hdma->XferHalfCpltCallback != nullptr) {
        irqs |= dma::CCR_HTIE;
    }
    channel->CCR = config | irqs;
    channel->CCR = config | irqs | dma::CCR_EN;
    hdma->State = HAL_DMA_STATE_BUSY;
    return HAL_OK;
}

void dma_stop(DMA_HandleTypeDef* hdma) {
    const uint32_t index = channel_index(hdma->Instance);
    if (index >= dma::CHANNELS) {
        return;
    }
    DMA_Channel_TypeDef* channel = hdma->Instance;
    channel->CCR = channel->CCR & ~(dma::CCR_EN | dma::CCR_IRQS);
    DMA1->IFCR = flags(dma::FLAG_ALL, index);
    hdma->State = HAL_DMA_STATE_READY;
}

}  // namespace hal_internal

// One event per entry, in the order half transfer, transfer complete, error;
// a second pending flag keeps the request up and is served on re-entry. Flags
// are cleared through IFCR before the callback, which may restart the channel.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
    const uint32_t index = channel_index(hdma->Instance);
    if (index >= dma::CHANNELS) {
        return;
    }
    DMA_Channel_TypeDef* channel = hdma->Instance;
    const uint32_t isr = DMA1->ISR;
    const uint32_t ccr = channel->CCR;
    const bool circular = (ccr & dma::CCR_CIRC) != 0u;

    if ((isr & flags(dma::FLAG_HTIF, index)) != 0u && (ccr & dma::CCR_HTIE) != 0u) {
        if (!circular) {
            channel->CCR = ccr & ~dma::CCR_HTIE;
        }
        DMA1->IFCR = flags(dma::FLAG_HTIF, index);
        if (hdma->XferHalfCpltCallback != nullptr) {
            hdma->XferHalfCpltCallback(hdma);
        }
    } else if ((isr & flags(dma::FLAG_TCIF, index)) != 0u && (ccr & dma::CCR_TCIE) != 0u) {
        if (!circular) {
            // A single block ends here: no more events from this transfer.
            channel->CCR = ccr & ~dma::CCR_IRQS;
            hdma->State = HAL_DMA_STATE_READY;
        }
        DMA1->IFCR = flags(dma::FLAG_TCIF, index);
        if (hdma->XferCpltCallback != nullptr) {
            hdma->XferCpltCallback(hdma);
        }
    } else if ((isr & flags(dma::FLAG_TEIF, index)) != 0u && (ccr & dma::CCR_TEIE) != 0u) {
        // The hardware has stopped the channel; it restarts only once TEIF is cleared.
        channel->CCR = ccr & ~(dma::CCR_IRQS | dma::CCR_EN);
        DMA1->IFCR = flags(dma::FLAG_GIF, index);
        hdma->State = HAL_DMA_STATE_READY;
        if (hdma->XferErrorCallback != nullptr) {
            hdma->XferErrorCallback(hdma);
        }
    }
}
