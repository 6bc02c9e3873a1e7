// static_runtime.S: the static runtime that sequences one tile. The start
// stub at 0x4c010 jumps to veltra_static_start; the generated control code
// calls the routines below; the packager patches the per-tile constants
// into the set-immediate instructions named by the veltra_static_* data
// symbols at the end of this file.
//
// Register contract (fixed by the control-code generator; $11 is the
// supervisor stack pointer, a byte address whose load/store offsets count
// words; brz only on $0, $2 and $3):
//   veltra_static_worker_barrier        link $7; no arguments. Waits until
//                                       the six workers are idle and syncs.
//   veltra_static_repeat_call           link $9; $2 run length n, $3 program
//                                       address of the run's first entry: runs
//                                       n inactive host phases.
//   veltra_static_host_run              link $9; $2 run length n, $3 descriptor
//                                       table address, $4 program address: runs
//                                       n active host phases (write the sync
//                                       mark, wait for the host, per phase).
//   veltra_static_template_patch        link $9; $3 patch stream address, $7
//                                       segment flag (0 first record segment,
//                                       1 second): applies one patch stream.
//   veltra_static_exchange_compute_run  link $9; $2 pair count, $3 table
//                                       address, $4 output, $5 and $6 inputs,
//                                       $7 kernel address: alternates exchange
//                                       plans and calls of that kernel.
//   veltra_static_sample_cycle          link $10; $2 sample value: stores the
//                                       cycle count at the sample slot.
//   veltra_static_sample_cycle_next     link $10; no arguments: the next slot.
//   veltra_static_complete              jumped to, not called: writes the
//                                       completion word and parks the tile.
// Exchange plans are called with link $10; kernels with link $10, operands
// from $2 (KERNELS.md).
//
// Host hand-over: the sequence of sync marks, host pages and the completion
// word that the host runner and the tile follow is the device protocol in
// tools/emulated-card/PROTOCOL.md; this runtime follows it unchanged.
//
// Patched per tile (set-immediate operands, see the packager's assembly):
// program address, worker sync context base (logical tile x 8), worker base
// (runtime base + 0xe0), PRNG seed base (physical tile x 8 + 8), host staging
// address, the two sampling worker bases, completion address (= runtime base).

    .section .text.veltra_static_start, "ax"
    .align 4
    .globl veltra_static_start
veltra_static_start:
    .globl veltra_static_worker_sync_context_base
veltra_static_worker_sync_context_base:
    setzi $m1, 0
    .globl veltra_static_prng_seed_base
veltra_static_prng_seed_base:
    setzi $m2, 0
    .globl veltra_static_worker_base
veltra_static_worker_base:
    setzi $m3, 0
    .globl veltra_static_host_staging_address
veltra_static_host_staging_address:
    setzi $m4, 0
    .globl veltra_static_sample_worker_base
veltra_static_sample_worker_base:
    setzi $m5, 0
    .globl veltra_static_sample_next_worker_base
veltra_static_sample_next_worker_base:
    setzi $m6, 0
    .globl veltra_static_program_address
veltra_static_program_address:
    setzi $m0, 0
    br $m0

    .globl veltra_static_worker_barrier
veltra_static_worker_barrier:
    br $m7
    .globl veltra_static_repeat_call
veltra_static_repeat_call:
    br $m9
    .globl veltra_static_host_run
veltra_static_host_run:
    br $m9
    .globl veltra_static_template_patch
veltra_static_template_patch:
    br $m9
    .globl veltra_static_exchange_compute_run
veltra_static_exchange_compute_run:
    br $m9
    .globl veltra_static_sample_cycle
veltra_static_sample_cycle:
    br $m10
    .globl veltra_static_sample_cycle_next
veltra_static_sample_cycle_next:
    br $m10

    .globl veltra_static_complete
veltra_static_complete:
    .globl veltra_static_completion_address
veltra_static_completion_address:
    setzi $m0, 0
    // store 1 at [$m0], then wait for the host's acknowledgement
    br $m0
