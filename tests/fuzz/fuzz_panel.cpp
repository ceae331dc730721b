// The panel model on arbitrary sequences of pin changes on its four lines
// (and whole bytes handed to its decoder), at arbitrary but ordered times.
#include <fuzzer/FuzzedDataProvider.h>

#include "devices/panel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    sim::Panel panel(/*keep_log=*/in.ConsumeBool());
    const sim::Pin pins[] = {sim::Panel::kDcPin, sim::Panel::kSckPin, sim::Panel::kMosiPin, sim::Panel::kResPin,
                             sim::Pin{'B', 0}};
    sim::Picos now = 0;
    while (in.remaining_bytes() > 0) {
        const uint8_t op = in.ConsumeIntegral<uint8_t>();
        // Steps from a picosecond to milliseconds, most of them near the
        // link's timing limits.
        const unsigned scale = (op >> 5) & 3;
        now += static_cast<sim::Picos>(in.ConsumeIntegral<uint8_t>()) * (scale == 0 ? 1 : scale == 1 ? 1000 : scale == 2 ? 10'000 : 10'000'000);
        if (op & 0x80) {
            panel.receive_byte(in.ConsumeIntegral<uint8_t>(), op & 1, now);
        } else {
            panel.pin_changed(pins[(op >> 1) % 5], op & 1, now);
        }
    }
    panel.finish(now);
    const sim::Glass glass = panel.glass();
    (void)glass;
    if (panel.issues().size() > sim::Panel::kMaxKeptIssues) __builtin_trap();
    return 0;
}
