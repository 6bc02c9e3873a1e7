// The build settings of one kernel entry: its marker's definitions over the
// card's.
#include <charconv>
#include <string_view>

#include "emulated_card/kernels.hpp"

namespace emulated_card {
namespace {

// Works out one kernel entry's settings by starting from the card's and overriding them with the
// entry's numeric definitions. number parses a whole decimal text as a 32-bit value, rejecting
// empty text, trailing characters and overflow. dimension picks the last valid value of a name in
// 1 to 65535. Stochastic rounding follows the last numeric definition ending in
// _STOCHASTIC_ROUNDING. An attention shape is set only when a head dimension is defined, with
// padded width and key-block columns taken from the definitions, else the card.
std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> dimension(std::span<const stand_in_sdk::EntryDefinition> definitions,
                                       std::string_view name) {
  std::optional<std::uint16_t> found;
  for (const stand_in_sdk::EntryDefinition& definition : definitions) {
    const auto value = number(definition.value);
    if (definition.name == name && value && *value > 0 && *value <= 0xFFFF) found = static_cast<std::uint16_t>(*value);
  }
  return found;
}

}  // namespace

KernelSettings entry_kernel_settings(std::span<const stand_in_sdk::EntryDefinition> definitions,
                                     const KernelSettings& card) {
  KernelSettings settings = card;
  for (const stand_in_sdk::EntryDefinition& definition : definitions) {
    const auto value = number(definition.value);
    if (definition.name.ends_with("_STOCHASTIC_ROUNDING") && value) settings.stochastic_rounding = *value != 0;
  }
  const auto head = dimension(definitions, "ATTENTION_HEAD_DIMENSION");
  if (!head) return settings;
  const AttentionShape told = card.attention.value_or(AttentionShape{});
  // Without a padded width from the entry or the card, the head is rounded up to a multiple of 16:
  // 40 becomes 48.
  const auto aligned = static_cast<std::uint16_t>((*head + 15u) / 16u * 16u);
  settings.attention = AttentionShape{
      *head,
      dimension(definitions, "ATTENTION_PADDED_HEAD_DIMENSION")
          .value_or(told.padded_head_dimension != 0 ? told.padded_head_dimension : aligned),
      dimension(definitions, "ATTENTION_KEY_BLOCK_COLUMNS").value_or(told.key_block_columns)};
  return settings;
}

}  // namespace emulated_card
