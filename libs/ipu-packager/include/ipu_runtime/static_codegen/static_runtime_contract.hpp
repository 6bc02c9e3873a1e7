// The register contract between the generated control code and the static
// runtime ("static_runtime.S", device assembly compiled with the codelets),
// the kernels and the exchange plans it calls. The generator writes code that
// relies on exactly this; the device routines must keep to it. Registers are
// $0..$15; $11 is the stack pointer (byte address, ld32/st32 offsets in
// words) and is preserved by every callee.
//
// veltra_static_worker_barrier (call, link $7)
//   in: nothing. Must preserve $8, $9 and $11 (the template trampoline
//   calls the plan in $8 and returns through $9 after it). Returns through $7.
// veltra_static_repeat_call (call, link $9)
//   in: $2 phase count, $3 idle host program address. Runs the program $2
//   times. Returns through $9; the caller keeps nothing in registers.
// veltra_static_host_run (call, link $9)
//   in: $2 phase count, $3 run descriptor table, $4 host program address.
//   Returns through $9; the caller keeps nothing in registers.
// veltra_static_exchange_compute_run (call, link $9)
//   in: $2 pair count, $3 table address (per pair: plan address, bit 0 set
//   when the worker barrier is needed first), $4 output, $5 and $6 inputs,
//   $7 kernel address. Per pair: barrier when bit 0 is set, plan with link
//   $10, then the kernel with link $10 and $2 = output, $3, $4 = inputs.
//   Returns through $9; the caller keeps nothing in registers.
// veltra_static_template_patch (call, link $9)
//   in: $3 address of the segment's patch stream, $7 segment (0: record
//   words [0, h), 1: [h, n)). Reads the segment base from the call site's
//   frame, [$11 + 0] or [$11 + 1], and its length from [$11 + 2] (h) or
//   [$11 + 3] (n - h). Applies the stream (format of template_patch_stream.hpp).
//   out: $3 the address just past the stream it applied (the second
//   segment's call does not reload it). Must preserve $11 and the frame.
// veltra_static_sample_cycle (call, link $10)
//   in: $2 sample value. veltra_static_sample_cycle_next (call, link $10):
//   no input. Both must preserve $11; the caller keeps nothing else in
//   registers across them (template steps reload their record bases).
// veltra_static_complete (jumped to): ends the tile's program.
//
// Kernels ("veltra_" + codelet, call, link $10)
//   in: $2 output address, $3.. inputs then scalar arguments (at most 7 in
//   all, so up to $9). Must preserve $11. May clobber everything else.
// Exchange plans (call, link $10)
//   Must preserve $9 and $11 (the trampoline returns to the body through
//   $9). May clobber everything else.
// Template bodies (call, link $9)
//   in: the call site's frame at $11 (slots 0..5: first and second segment
//   address, h, n - h, remaining instances, patch table cursor); with
//   segments that vary per instance, $2 and $3 the two segment addresses.
//   Open a 16-byte frame below it, return through $9, preserve $11.
// The trampoline (call, link $9; shared by all bodies of a tile)
//   in: $8 exchange plan address, $0 non-zero when the worker barrier is
//   needed. Calls the plan with $10 set to its own return point, returns
//   through $9.
#pragma once
