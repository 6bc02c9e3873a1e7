// reblock_f16.S: row reblocking copies of FP16 matrices.
//
// Calling convention: link register $10; output address in $2, then the
// inputs in operand order, then the scalar arguments, from $3 on.
//
// veltra_reblock_f16_c16_to_a16
//   $2 A16 destination, $3 source, $4 same source, $5 packed (source rows, shard rows),
//   $6 packed (0, destination row offset), $7 copy rows + panels x 65536
//
// veltra_reblock_f16_a16_to_a16
//   $2 destination block, $3 A16 source shard, $4 same shard,
//   $5 packed (source rows, block rows), $6 packed (0, destination row), $7 copy count word
//   (row pairs: two 10-bit fields, ipu_compiler::pack_reblock_row_pair)
//
// Meaning: exact copies, no arithmetic (KERNELS.md).

    .globl veltra_reblock_f16_c16_to_a16
    .type veltra_reblock_f16_c16_to_a16, @function
    .section .text.veltra_reblock_f16_c16_to_a16, "ax"
    .align 4
veltra_reblock_f16_c16_to_a16:
    // Placeholder body for the stand-in SDK; see KERNELS.md for the meaning.
    br $m10

    .globl veltra_reblock_f16_a16_to_a16
    .type veltra_reblock_f16_a16_to_a16, @function
    .section .text.veltra_reblock_f16_a16_to_a16, "ax"
    .align 4
veltra_reblock_f16_a16_to_a16:
    // Placeholder body for the stand-in SDK; see KERNELS.md for the meaning.
    br $m10
