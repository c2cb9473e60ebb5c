// FCT_fixed as Thumb code on an emulated Cortex-M0, against the native plain
// form: catches what the host model of the schedule cannot (assembly,
// encodings, the compiler's code for the target).
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <random>

#include "fct_reference.h"
#include "m0_runner.h"

namespace {

using Block = std::array<int32_t, 64>;

Block plain(const Block &x) {
  Block y{};
  fct_reference(x.data(), y.data());
  return y;
}

// A sample of every input family: constants, impulses, square waves, random.
std::vector<Block> sample_inputs() {
  std::vector<Block> inputs;
  std::mt19937 rng(99);
  std::uniform_int_distribution<int32_t> full_scale(-32768, 32767);
  for (int32_t value : {0, 1000, -1000, 4096, 32767, -32768, 3, -1}) {
    Block x;
    x.fill(value);
    inputs.push_back(x);
  }
  for (int position = 0; position < 64; ++position) {
    for (int32_t amplitude : {32767, -32768, -1, full_scale(rng)}) {
      Block x{};
      x[static_cast<size_t>(position)] = amplitude;
      inputs.push_back(x);
    }
  }
  for (int phase = 0; phase < 2; ++phase) {
    Block x;
    for (size_t n = 0; n < x.size(); ++n) x[n] = (n + static_cast<size_t>(phase)) % 2 ? -32768 : 32767;
    inputs.push_back(x);
  }
  while (inputs.size() < 3000) {
    Block x;
    for (auto &v : x) v = full_scale(rng);
    inputs.push_back(x);
  }
  return inputs;
}

void expect_matches_plain_form(const std::string &elf, const std::string &function) {
  const m0::ElfImage image(elf);
  const auto symbol = image.symbol(function);
  m0::Runner runner(image);
  int failures = 0;
  for (const Block &x : sample_inputs()) {
    Block block = x;
    runner.transform_in_place(symbol, block);
    if (block != plain(x) && ++failures <= 3) ADD_FAILURE() << function << " in " << elf << " differs";
  }
  EXPECT_EQ(failures, 0);
}

TEST(FctOnTarget, ScheduledThumbCodeMatchesPlainForm) {
  expect_matches_plain_form(FCT_FAST_ELF, "FCT_fixed");
}

TEST(FctOnTarget, PlainFormCompiledForTargetMatchesNative) {
  expect_matches_plain_form(FCT_PLAIN_ELF, "fct_reference");
}

TEST(FctOnTarget, FirmwareImageCodeMatchesPlainForm) {
  if (!std::filesystem::exists(KORVANA_IMAGE)) GTEST_SKIP() << KORVANA_IMAGE << " not built";
  expect_matches_plain_form(KORVANA_IMAGE, "FCT_fixed");
}

}  // namespace
