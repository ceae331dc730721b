#include "flash_interface.h"

#include <cstdio>
#include <cstring>

#include "chip.h"

namespace sim {

using namespace flash;

namespace {
constexpr uint32_t kSrFlags = kEop | kOperr | kProgerr | kWrperr | kPgaerr | kSizerr | kPgserr | kMisserr | kFasterr |
                              kRderr | kOptverr;  // written back as 1 to clear
constexpr uint32_t kCrBits = kPg | kPer | kMer1 | kPnbMask | kStrt | kOptstrt | kEopie | kErrie | kRderrie |
                             kOblLaunch | kOptlock | kLock;
}  // namespace

FlashInterface::FlashInterface(Chip& chip, ClockGate gate)
    : Peripheral(chip, "FLASH", kBase, 0x400, BusWidth::Any,
                 {
                     // LATENCY, PRFTEN 8, ICEN 9, bit 10 (reads 1 from reset), ICRST 11, EMPTY 16 (r), DBG_SWEN 18.
                     {ACR, "ACR", 0x0004'0600, Access::ReadWrite, 0x0005'0F07, 1u << 16},
                     {KEYR, "KEYR", 0, Access::WriteOnly},
                     {OPTKEYR, "OPTKEYR", 0, Access::WriteOnly},
                     {SR, "SR", 0, Access::ReadWrite, kSrFlags | kBsy1 | kCfgbsy},
                     {CR, "CR", kLock | kOptlock, Access::ReadWrite, kCrBits},
                     {OPTR, "OPTR", kOptr, Access::ReadOnly},
                     {WRP1AR, "WRP1AR", kWrpNone, Access::ReadOnly},
                     {WRP1BR, "WRP1BR", kWrpNone, Access::ReadOnly},
                 },
                 gate),
      done_(chip.events(), [this](Picos when) { finish(when); }) {
    chip.on_clock_change([this] { check_latency(); });
}

void FlashInterface::on_reset() {
    done_.cancel();
    operations_.clear();
    latch_ = {};
    keys_ = option_keys_ = 0;
    key_error_ = false;
}

void FlashInterface::update_interrupts() {
    const uint32_t sr = peek(SR), cr = peek(CR);
    chip_.exceptions().set_irq_line(kIrq, ((sr & kEop) && (cr & kEopie)) || ((sr & kOperr) && (cr & kErrie)));
}

void FlashInterface::on_write(const RegisterInfo& info, uint32_t old_value, uint32_t written) {
    switch (info.offset) {
    case ACR:
        if (latency() > 2) fault("FLASH.ACR.LATENCY = " + std::to_string(latency()) + " is reserved");
        check_latency();
        break;
    case KEYR: key(written, false); break;
    case OPTKEYR: key(written, true); break;
    case SR: reg(SR) = old_value & ~(written & kSrFlags); break;  // the busy flags are the hardware's
    case CR: write_control(old_value, written); break;
    default: break;
    }
}

void FlashInterface::check_latency() {
    const uint64_t hclk = chip_.clocks().hclk;
    unsigned needed = hclk <= 24'000'000 ? 0 : hclk <= 48'000'000 ? 1 : 2;
    if (latency() < needed) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "FLASH: HCLK %.3f MHz needs %u wait states, ACR.LATENCY is %u",
                      static_cast<double>(hclk) / 1e6, needed, latency());
        fault(buf);
    }
}

void FlashInterface::key(uint32_t value, bool option) {
    if (key_error_) return;  // locked until reset: keys do nothing
    const bool locked = peek(CR) & kLock;
    int& step = option ? option_keys_ : keys_;
    const uint32_t expected = option ? (step == 0 ? kOptKey1 : kOptKey2) : (step == 0 ? kKey1 : kKey2);
    // The option keys need FLASH_CR unlocked; the main keys need it locked.
    if (value != expected || locked == option) {
        key_error_ = true;
        step = 0;
        fault(std::string("FLASH.") + (option ? "OPTKEYR: " : "KEYR: ") + hex32(value) +
              " breaks the unlock sequence; FLASH_CR stays locked until reset (a bus error on the chip)");
        return;
    }
    if (++step < 2) return;
    step = 0;
    reg(CR) &= ~(option ? kOptlock : kLock);
}

void FlashInterface::write_control(uint32_t old_value, uint32_t written) {
    uint32_t& cr = reg(CR);
    // Locked, or an operation configured or running (CFGBSY): the write is ignored.
    if ((old_value & kLock) || busy() || latch_.full) {
        cr = old_value;
        return;
    }
    // LOCK and OPTLOCK are set by writing 1 and cleared only by the keys;
    // STRT is set by writing 1 and cleared by the hardware.
    cr = (written & ~(kOptlock | kStrt)) | ((old_value | written) & kOptlock);
    if (written & kLock) keys_ = option_keys_ = 0;
    if ((written & (kOptstrt | kOblLaunch)) && (old_value & kOptlock)) cr &= ~(kOptstrt | kOblLaunch);
    if (cr & kOptstrt) {
        cr &= ~kOptstrt;
        fault("FLASH.CR.OPTSTRT: programming the option bytes is not modelled");
    }
    if (cr & kOblLaunch) {
        cr &= ~kOblLaunch;
        chip_.request_system_reset();  // the option bytes are loaded again by a reset
    }
    if (written & kStrt) start_erase(cr);
}

void FlashInterface::error(uint32_t flags) {
    uint32_t& sr = reg(SR);
    sr |= flags;
    if (peek(CR) & kErrie) sr |= kOperr;
    if (!busy() && !latch_.full) sr &= ~kCfgbsy;
}

void FlashInterface::start_erase(uint32_t control) {
    const bool page = control & kPer, mass = control & kMer1;
    const uint32_t pnb = (control & kPnbMask) >> kPnbShift;
    // One erase, not mixed with programming, of a page that exists, with no
    // error flag left from before.
    if (page == mass || (control & kPg) || (page && pnb >= kPages) || (peek(SR) & kProgrammingErrors)) {
        error(kPgserr);
        return;
    }
    reg(CR) |= kStrt;
    if (page) begin({pnb * kPageBytes, kPageBytes, true, 0, 0}, kPageEraseTime);
    else begin({0, kFlashSize, true, 0, 0}, kMassEraseTime);
}

void FlashInterface::store(uint32_t address, unsigned size, uint32_t value) {
    const uint32_t offset = address >= kFlashBase ? address - kFlashBase : address;
    const auto abandon = [this](uint32_t flags) {
        latch_.full = false;
        error(flags);
    };
    if (!(peek(CR) & kPg)) {
        error(kPgserr);
        fault(std::to_string(size * 8) + "-bit write of " + hex32(value) + " to flash at " + hex32(address) +
              " without FLASH_CR.PG" + ((peek(CR) & kLock) ? " (the flash is locked)" : "") + ": PGSERR on the chip");
        return;
    }
    if (peek(SR) & kProgrammingErrors) return abandon(kPgserr);  // nothing starts until the flags are cleared
    if (size != 4) return abandon(kSizerr);
    if (!latch_.full) {
        if (offset % 8 != 0) return abandon(kPgaerr);
        latch_ = {true, offset, value};
        reg(SR) |= kCfgbsy;
        return;
    }
    if (offset != latch_.offset + 4) return abandon(kPgaerr);  // not the same double word
    latch_.full = false;
    const uint64_t data = latch_.word | (uint64_t{value} << 32);
    uint64_t cells = 0;
    std::memcpy(&cells, &chip_.flash()[latch_.offset], 8);
    // Only erased cells take a value; zeros can be written over anything.
    if (cells != ~uint64_t{0} && data != 0) return error(kProgerr);
    begin({latch_.offset, 8, false, data, 0}, kProgramTime);
}

void FlashInterface::begin(Operation op, Picos duration) {
    // An operation asked for while another runs starts when that one ends.
    op.end = (operations_.empty() ? chip_.now() : operations_.back().end) + duration;
    operations_.push_back(op);
    if (operations_.size() == 1) done_.arm(op.end);
    reg(SR) |= kBsy1 | kCfgbsy;
}

void FlashInterface::finish(Picos) {
    const Operation op = operations_.front();
    operations_.pop_front();
    uint8_t* cells = &chip_.flash()[op.offset];
    if (op.erase) {
        std::memset(cells, 0xFF, op.length);
        reg(CR) &= ~kStrt;
    } else {
        uint64_t value = 0;
        std::memcpy(&value, cells, 8);
        value &= op.data;
        std::memcpy(cells, &value, 8);
    }
    if (peek(CR) & kEopie) reg(SR) |= kEop;
    if (operations_.empty()) {
        reg(SR) &= ~(kBsy1 | (latch_.full ? 0 : kCfgbsy));
    } else {
        done_.arm(operations_.front().end);
    }
    update_interrupts();
    chip_.flash_changed(kFlashBase + op.offset, op.length);
}

void FlashInterface::erase_now() {
    chip_.flash().fill(0xFF);
    chip_.flash_changed(kFlashBase, kFlashSize);
}

}  // namespace sim
