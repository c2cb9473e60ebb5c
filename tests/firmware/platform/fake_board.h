// Register blocks of the microcontroller modelled in host memory, for running the platform
// units natively. The units are compiled with KORVANA_HOST_PERIPH, so every register access
// goes through korvana_host_read/korvana_host_write into the block models here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace fake {

// One access as the unit made it: offset within the block and value.
struct Write {
    std::uint32_t offset;
    std::uint32_t value;
    bool operator==(const Write&) const = default;
};

// A block of plain registers that logs every write. Models override read/write for
// registers whose hardware does more than store the value.
class Block {
public:
    static constexpr std::uint32_t kWords = 0x1000 / 4;

    virtual ~Block() = default;
    virtual std::uint32_t read(std::uint32_t offset) { return reg(offset); }
    virtual void write(std::uint32_t offset, std::uint32_t value) { reg(offset) = value; }

    std::uint32_t& reg(std::uint32_t offset) { return words_[offset / 4]; }
    std::uint32_t* shadow() { return shadow_; }
    const std::vector<Write>& writes() const { return writes_; }
    std::vector<Write> writes_to(std::uint32_t offset) const;
    void clear_writes() { writes_.clear(); }

    // Called by the board for every write.
    void logged_write(std::uint32_t offset, std::uint32_t value);
    // Runs after every write to this block (for tests that react to the unit).
    std::function<void(std::uint32_t offset, std::uint32_t value)> on_write;

private:
    std::uint32_t words_[kWords] = {};
    std::uint32_t shadow_[kWords] = {}; // the addresses the unit's pointers point at
    std::vector<Write> writes_;
};

// 16550-style UART: DLAB selects the divisor latches at 0 and 4, a receive FIFO behind RBR
// and LSR bit 0, error bits in LSR that a read of LSR clears.
class Uart : public Block {
public:
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;

    std::deque<std::uint8_t> rx;
    std::uint32_t line_errors = 0; // LSR bits 1..4, cleared when LSR is read
    std::uint32_t iir = 0x01;      // what IIR reads (bit 0 set: nothing pending)
    std::uint32_t dll = 0, dlm = 0, ier = 0;
    std::vector<std::uint8_t> tx;
};

// Pin-interrupt block: RISE, FALL and IST are write-1-to-clear.
class Pint : public Block {
public:
    void write(std::uint32_t offset, std::uint32_t value) override;
};

// Group interrupt: CTRL bit 0 is write-1-to-clear, the other bits store.
class Gint : public Block {
public:
    void write(std::uint32_t offset, std::uint32_t value) override;
};

// GPIO ports: DIR stores; SET and CLR drive the output latch and read as 0.
class Gpio : public Block {
public:
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t out[2] = {};
};

// Interrupt controller: ISER/ICER set and clear one enable mask that both read back.
class Nvic : public Block {
public:
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t enabled = 0;
};

// The board: owns the blocks and routes the units' accesses to them. One board is current
// at a time (the hooks are plain C functions); Board's constructor makes itself current.
class Board {
public:
    Board();
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Block& block(std::uint32_t base);
    template <typename Model>
    Model& model(std::uint32_t base)
    {
        return static_cast<Model&>(block(base));
    }

    void* shadow_of(std::uint32_t base) { return block(base).shadow(); }
    std::pair<Block*, std::uint32_t> locate(const void* reg);

private:
    std::map<std::uint32_t, std::unique_ptr<Block>> blocks_;
};

} // namespace fake
