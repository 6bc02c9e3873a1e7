// TileCode: the growing word list of one tile's generated control code. Every
// emitter (the per-tile program, exchange-compute runs, template bodies)
// appends instructions through its encoders; a word's index is its position
// in the code. Placeholder words are overwritten by
// index once their target is known. An encoder that throws appends nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace ipu_runtime::static_codegen {

class TileCode {
 public:
  // setzi $reg, value: one word for value ≤ 0xFFFFF, else three words.
  // "setzi operand" for a register above 15.
  void setzi(std::uint8_t reg, std::uint32_t value);
  // call target with link $link. "call operand" unless target is word
  // aligned and below 2 MiB.
  void call(std::uint32_t target, std::uint8_t link);
  // jump target: setzi $0, target; br $0.
  void jump(std::uint32_t target);
  // brz $reg, target. "brz operand" on the same target test as call.
  void brz(std::uint8_t reg, std::uint32_t target);
  // br $reg.
  void br(std::uint8_t reg);
  // ld32 $dest, [$base + offset] / st32 $source, [$base + offset];
  // "ld32 operand" / "st32 operand" for an offset above 4095.
  void ld32(std::uint8_t dest, std::uint8_t base, std::uint32_t offset);
  void st32(std::uint8_t source, std::uint8_t base, std::uint32_t offset);

  // Raw constant words, appended as they are.
  void raw(std::uint32_t word) { words_.push_back(word); }
  void raw(std::span<const std::uint32_t> words) { words_.insert(words_.end(), words.begin(), words.end()); }
  void raw(std::initializer_list<std::uint32_t> words) { words_.insert(words_.end(), words); }

  // Replaces the word at `index` (a placeholder written earlier).
  void overwrite(std::size_t index, std::uint32_t word);

  std::size_t size() const noexcept { return words_.size(); }
  std::span<const std::uint32_t> words() const noexcept { return words_; }
  // The words as little-endian bytes, in word order.
  std::vector<std::uint8_t> bytes() const;

 private:
  std::vector<std::uint32_t> words_;
};

// The words setzi $reg, value writes (one or three), or "setzi operand".
std::vector<std::uint32_t> setzi_words(std::uint8_t reg, std::uint32_t value);

}  // namespace ipu_runtime::static_codegen
