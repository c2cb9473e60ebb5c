/*
 * Routes the register accesses of natively compiled units to block models and logs the writes. A
 * unit gets the address of a block's shadow array, which serves purely as an address: the read and
 * write hooks turn the pointer back into a block and a byte offset, then call that block's model,
 * which keeps the values elsewhere. The hooks reach the board through one file-wide pointer, so a
 * Board must exist before a unit touches a register and must outlive its last access. Misuse that
 * is detected aborts the process.
 */
#include "fake_board.h"

#include <cstdio>
#include <cstdlib>

#include "device.h"

namespace fake {
namespace {

Board* current = nullptr;

constexpr std::uint32_t kIsrOffset = 0x000; // relative to NVIC_BASE
constexpr std::uint32_t kIcerOffset = 0x080;

// Aborting ends the whole test program, so the tests after the offending one do not run.
[[noreturn]] void misuse(const char* what)
{
    std::fprintf(stderr, "fake board: %s\n", what);
    std::abort();
}

} // namespace

std::vector<Write> Block::writes_to(std::uint32_t offset) const
{
    std::vector<Write> out;
    for (const Write& w : writes_) {
        if (w.offset == offset) {
            out.push_back(w);
        }
    }
    return out;
}

// The order matters to tests: the log gets the raw value as the unit wrote it, then the model
// applies its own rule, and on_write runs last, so it sees the updated registers and can change
// them in reaction.
void Block::logged_write(std::uint32_t offset, std::uint32_t value)
{
    writes_.push_back({offset, value});
    write(offset, value);
    if (on_write) {
        on_write(offset, value);
    }
}

std::uint32_t Uart::read(std::uint32_t offset)
{
    // DLAB is taken from the line control register on each access, so the meaning of offsets 0 and
    // 4 switches as soon as the unit writes that register.
    bool const dlab = (reg(0x0C) & UART_LCR_DLAB) != 0;
    switch (offset) {
    case 0x00:
        if (dlab) {
            return dll;
        }
        if (rx.empty()) {
            return 0;
        } else {
            std::uint8_t const b = rx.front();
            // Reading the data register consumes the byte, so a second read returns the next one,
            // or 0 once the queue is empty.
            rx.pop_front();
            return b;
        }
    case 0x04: return dlab ? dlm : ier;
    case 0x08: return iir;
    case 0x14: {
        // The data-ready bit follows the queue and stays while bytes remain; the error bits are
        // handed out once and then cleared.
        std::uint32_t const lsr = (rx.empty() ? 0u : UART_LSR_RDR) | line_errors;
        line_errors = 0;
        return lsr;
    }
    default: return reg(offset);
    }
}

void Uart::write(std::uint32_t offset, std::uint32_t value)
{
    bool const dlab = (reg(0x0C) & UART_LCR_DLAB) != 0;
    switch (offset) {
    case 0x00:
        if (dlab) {
            dll = value & 0xFFu;
        } else {
            tx.push_back(static_cast<std::uint8_t>(value));
        }
        break;
    case 0x04:
        if (dlab) {
            dlm = value & 0xFFu;
        } else {
            ier = value;
        }
        break;
    default: reg(offset) = value; break;
    }
}

void Pint::write(std::uint32_t offset, std::uint32_t value)
{
    // Ones clear and zeros leave alone: with 0b1010 stored, writing 0b0010 leaves 0b1000.
    if (offset == 0x1C || offset == 0x20 || offset == 0x24) {
        reg(offset) &= ~value;
    } else {
        reg(offset) = value;
    }
}

void Gint::write(std::uint32_t offset, std::uint32_t value)
{
    if (offset == 0) {
        // The interrupt bit survives unless a 1 is written to it, while the other bits take the
        // new value. With the bit pending, writing 2 gives 3 and writing 3 gives 2.
        reg(0) = (value & ~GINT_CTRL_INT) | (reg(0) & GINT_CTRL_INT & ~value);
    } else {
        reg(offset) = value;
    }
}

std::uint32_t Gpio::read(std::uint32_t offset)
{
    // A read at or above 0x200 stops the test run, which exposes a unit that does a
    // read-modify-write on SET or CLR.
    if (offset >= 0x200) {
        misuse("SET and CLR are write-only");
    }
    return reg(offset);
}

void Gpio::write(std::uint32_t offset, std::uint32_t value)
{
    if (offset == 0x200 || offset == 0x204) {
        // The word offset picks the port: 0x200 is port 0 and 0x204 is port 1. Zeros in the value
        // leave their pins unchanged.
        out[(offset - 0x200) / 4] |= value;
    } else if (offset == 0x280 || offset == 0x284) {
        out[(offset - 0x280) / 4] &= ~value;
    } else {
        reg(offset) = value;
    }
}

std::uint32_t Nvic::read(std::uint32_t offset)
{
    // Both registers read back the same mask, so a unit sees its enabled interrupts through
    // either.
    if (offset == kIsrOffset || offset == kIcerOffset) {
        return enabled;
    }
    return reg(offset);
}

void Nvic::write(std::uint32_t offset, std::uint32_t value)
{
    if (offset == kIsrOffset) {
        enabled |= value;
    } else if (offset == kIcerOffset) {
        enabled &= ~value;
    } else {
        reg(offset) = value;
    }
}

Board::Board()
{
    if (current != nullptr) {
        misuse("only one board at a time");
    }
    // Blocks with special behaviour are registered up front. Board::model casts without a check,
    // so the type stored here must match the one a test asks for at that base.
    blocks_[UART_BASE] = std::make_unique<Uart>();
    blocks_[PINT_BASE] = std::make_unique<Pint>();
    blocks_[GINT0_BASE] = std::make_unique<Gint>();
    blocks_[GINT1_BASE] = std::make_unique<Gint>();
    blocks_[GPIO_PORT_BASE] = std::make_unique<Gpio>();
    blocks_[NVIC_BASE] = std::make_unique<Nvic>();
    current = this;
}

Board::~Board()
{
    current = nullptr;
}

Block& Board::block(std::uint32_t base)
{
    // An unknown base gets a plain block on first use. The block is held by pointer and stays put,
    // so references to it remain valid as long as the board lives.
    auto& slot = blocks_[base];
    if (!slot) {
        slot = std::make_unique<Block>();
    }
    return *slot;
}

// Finds the block whose shadow array contains the pointer and converts the word distance to bytes:
// three words in is offset 0x0C.
std::pair<Block*, std::uint32_t> Board::locate(const void* reg)
{
    auto const* p = static_cast<const std::uint32_t*>(reg);
    for (auto& [base, blk] : blocks_) {
        std::uint32_t* s = blk->shadow();
        if (p >= s && p < s + Block::kWords) {
            return {blk.get(), static_cast<std::uint32_t>(p - s) * 4u};
        }
    }
    misuse("access outside every register block");
}

} // namespace fake

extern "C" void* korvana_host_periph(std::uint32_t base)
{
    // Asking for a peripheral's address is where a unit first meets the board, so a missing one is
    // reported here.
    if (fake::current == nullptr) {
        fake::misuse("register access without a board");
    }
    return fake::current->shadow_of(base);
}

extern "C" std::uint32_t korvana_host_read(const void* reg)
{
    auto [blk, offset] = fake::current->locate(reg);
    return blk->read(offset);
}

extern "C" void korvana_host_write(void* reg, std::uint32_t value)
{
    auto [blk, offset] = fake::current->locate(reg);
    blk->logged_write(offset, value);
}
