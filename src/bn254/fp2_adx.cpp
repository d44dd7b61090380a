// The Fp2 kernels of fp2_adx.hpp as assembly functions (System V ABI).
//
// Double-width reduction (Montgomery's REDC, word by word): for T < p 2^256 on 8 words,
// L = (T_lo + M p) / 2^256 with M < 2^256 chosen word by word to clear T_lo, so L <= p; the
// reduced value is L + T_hi < p + T/2^256 < 2p, and one conditional subtraction brings it below p.
#include "bn254/fp2_adx.hpp"

#include "bn254/fp_limbs.hpp"

#if defined(__x86_64__)

// p and -p^-1 mod 2^64 as assembler literals, checked against fp_limbs.hpp.
#define BN254_P0 0x3c208c16d87cfd47
#define BN254_P1 0x97816a916871ca8d
#define BN254_P2 0xb85045b68181585d
#define BN254_P3 0x30644e72e131a029
#define BN254_PINV 0x87d20782e4866389
static_assert(bn254::detail::kP[0] == BN254_P0 && bn254::detail::kP[1] == BN254_P1 &&
              bn254::detail::kP[2] == BN254_P2 && bn254::detail::kP[3] == BN254_P3);
static_assert(bn254::detail::kPInv == BN254_PINV);

#define BN254_STR2(x) #x
#define BN254_STR(x) BN254_STR2(x)

// Scratch registers: rax and rbx (product halves), rdx (the MULX multiplier); rbp holds zero
// (the carry sink of ADCX/ADOX, which take no immediate).

// (r0..r7) = (a0..a3) * (b0..b3), operands in memory. Row 0 on a plain carry chain, rows 1..3
// with the low halves on the OF chain and the high halves on the CF chain. No row overflows:
// after row i the value a * (b0..bi) fits in words 0..i+4.
#define MUL_4X4(a0, a1, a2, a3, b0, b1, b2, b3, r0, r1, r2, r3, r4, r5, r6, r7) \
  "movq " b0 ", %rdx\n"                                                          \
  "mulxq " a0 ", " r0 ", " r1 "\n"                                               \
  "mulxq " a1 ", %rax, " r2 "\n"                                                 \
  "addq %rax, " r1 "\n"                                                          \
  "mulxq " a2 ", %rax, " r3 "\n"                                                 \
  "adcq %rax, " r2 "\n"                                                          \
  "mulxq " a3 ", %rax, " r4 "\n"                                                 \
  "adcq %rax, " r3 "\n"                                                          \
  "adcq $0, " r4 "\n"                                                            \
  MUL_ROW(a0, a1, a2, a3, b1, r1, r2, r3, r4, r5)                                \
  MUL_ROW(a0, a1, a2, a3, b2, r2, r3, r4, r5, r6)                                \
  MUL_ROW(a0, a1, a2, a3, b3, r3, r4, r5, r6, r7)

// (l0..l3, t) += a * b with t a fresh word (written, not added to).
#define MUL_ROW(a0, a1, a2, a3, b, l0, l1, l2, l3, t) \
  "movq " b ", %rdx\n"                                \
  "xorl %eax, %eax\n"                                 \
  "mulxq " a0 ", %rax, %rbx\n"                        \
  "adoxq %rax, " l0 "\n"                              \
  "adcxq %rbx, " l1 "\n"                              \
  "mulxq " a1 ", %rax, %rbx\n"                        \
  "adoxq %rax, " l1 "\n"                              \
  "adcxq %rbx, " l2 "\n"                              \
  "mulxq " a2 ", %rax, %rbx\n"                        \
  "adoxq %rax, " l2 "\n"                              \
  "adcxq %rbx, " l3 "\n"                              \
  "mulxq " a3 ", %rax, " t "\n"                       \
  "adoxq %rax, " l3 "\n"                              \
  "adcxq %rbp, " t "\n"                               \
  "adoxq %rbp, " t "\n"

// One REDC word step on the low half (l0..l3): m = l0 (-p^-1) mod 2^64, (l0..l3) + m p clears l0,
// and l0 takes the new top word, so the value (below 2^256 throughout: (V + m p) / 2^64 <
// 2^192 + p) moves to (l1, l2, l3, l0).
#define REDC_STEP(l0, l1, l2, l3)         \
  "movq " l0 ", %rdx\n"                   \
  "imulq .Lbn254_pinv(%rip), %rdx\n"      \
  "xorl %eax, %eax\n"                     \
  "mulxq .Lbn254_p+0(%rip), %rax, %rbx\n" \
  "adoxq %rax, " l0 "\n"                  \
  "adcxq %rbx, " l1 "\n"                  \
  "mulxq .Lbn254_p+8(%rip), %rax, %rbx\n" \
  "adoxq %rax, " l1 "\n"                  \
  "adcxq %rbx, " l2 "\n"                  \
  "mulxq .Lbn254_p+16(%rip), %rax, %rbx\n"\
  "adoxq %rax, " l2 "\n"                  \
  "adcxq %rbx, " l3 "\n"                  \
  "mulxq .Lbn254_p+24(%rip), %rax, %rbx\n"\
  "adoxq %rax, " l3 "\n"                  \
  "adcxq %rbx, " l0 "\n"                  \
  "adoxq %rbp, " l0 "\n"

// (r0..r7) < p 2^256 reduced to a value below p, in (r4..r7).
#define REDC(r0, r1, r2, r3, r4, r5, r6, r7) \
  REDC_STEP(r0, r1, r2, r3)                                        \
  REDC_STEP(r1, r2, r3, r0)                                        \
  REDC_STEP(r2, r3, r0, r1)                                        \
  REDC_STEP(r3, r0, r1, r2)                                        \
  "addq " r4 ", " r0 "\n"                                          \
  "adcq " r5 ", " r1 "\n"                                          \
  "adcq " r6 ", " r2 "\n"                                          \
  "adcq " r7 ", " r3 "\n"                                          \
  "movq " r0 ", " r4 "\n"                                          \
  "subq .Lbn254_p+0(%rip), " r4 "\n"                               \
  "movq " r1 ", " r5 "\n"                                          \
  "sbbq .Lbn254_p+8(%rip), " r5 "\n"                               \
  "movq " r2 ", " r6 "\n"                                          \
  "sbbq .Lbn254_p+16(%rip), " r6 "\n"                              \
  "movq " r3 ", " r7 "\n"                                          \
  "sbbq .Lbn254_p+24(%rip), " r7 "\n"                              \
  "cmovcq " r0 ", " r4 "\n"                                        \
  "cmovcq " r1 ", " r5 "\n"                                        \
  "cmovcq " r2 ", " r6 "\n"                                        \
  "cmovcq " r3 ", " r7 "\n"

// REDC, then the four words stored at d0..d3 ("disp(base)" pieces, 8 bytes apart).
#define REDC_STORE(r0, r1, r2, r3, r4, r5, r6, r7, d0, d1, d2, d3) \
  REDC(r0, r1, r2, r3, r4, r5, r6, r7)                             \
  "movq " r4 ", " d0 "\n"                                          \
  "movq " r5 ", " d1 "\n"                                          \
  "movq " r6 ", " d2 "\n"                                          \
  "movq " r7 ", " d3 "\n"

// The same with two 16-byte stores (d0 and d2), so that a copy of the result by 16-byte loads
// (as compilers copy an Fp2) is forwarded from the stores instead of waiting for them to reach
// the cache; loads of single words are forwarded from either form.
#define REDC_STORE16(r0, r1, r2, r3, r4, r5, r6, r7, d0, d2) \
  REDC(r0, r1, r2, r3, r4, r5, r6, r7)                       \
  "movq " r4 ", %xmm0\n"                                     \
  "movq " r5 ", %xmm1\n"                                     \
  "punpcklqdq %xmm1, %xmm0\n"                                \
  "movq " r6 ", %xmm2\n"                                     \
  "movq " r7 ", %xmm3\n"                                     \
  "punpcklqdq %xmm3, %xmm2\n"                                \
  "movdqu %xmm0, " d0 "\n"                                   \
  "movdqu %xmm2, " d2 "\n"

// The same on the fixed registers r8..r15, as the kernels use them.
#define EXPAND(m, ...) m(__VA_ARGS__)
#define MUL_4X4_R8(a0, a1, a2, a3, b0, b1, b2, b3) \
  EXPAND(MUL_4X4, a0, a1, a2, a3, b0, b1, b2, b3, "%r8", "%r9", "%r10", "%r11", "%r12", "%r13", "%r14", "%r15")
#define REDC_STORE_R8(d0, d1, d2, d3) \
  EXPAND(REDC_STORE, "%r8", "%r9", "%r10", "%r11", "%r12", "%r13", "%r14", "%r15", d0, d1, d2, d3)
#define REDC_STORE16_R8(d0, d2) \
  EXPAND(REDC_STORE16, "%r8", "%r9", "%r10", "%r11", "%r12", "%r13", "%r14", "%r15", d0, d2)

#define PUSH_REGS                                          \
  "pushq %rbx\n.cfi_adjust_cfa_offset 8\n.cfi_rel_offset %rbx, 0\n" \
  "pushq %r12\n.cfi_adjust_cfa_offset 8\n.cfi_rel_offset %r12, 0\n" \
  "pushq %r13\n.cfi_adjust_cfa_offset 8\n.cfi_rel_offset %r13, 0\n" \
  "pushq %r14\n.cfi_adjust_cfa_offset 8\n.cfi_rel_offset %r14, 0\n" \
  "pushq %r15\n.cfi_adjust_cfa_offset 8\n.cfi_rel_offset %r15, 0\n" \
  "pushq %rbp\n.cfi_adjust_cfa_offset 8\n.cfi_rel_offset %rbp, 0\n" \
  "xorl %ebp, %ebp\n"
#define POP_REGS                                 \
  "popq %rbp\n.cfi_adjust_cfa_offset -8\n" \
  "popq %r15\n.cfi_adjust_cfa_offset -8\n" \
  "popq %r14\n.cfi_adjust_cfa_offset -8\n" \
  "popq %r13\n.cfi_adjust_cfa_offset -8\n" \
  "popq %r12\n.cfi_adjust_cfa_offset -8\n" \
  "popq %rbx\n.cfi_adjust_cfa_offset -8\n"

#define FUNCTION(name)       \
  ".globl " name "\n"        \
  ".type " name ", @function\n" \
  ".p2align 5\n"             \
  name ":\n"                 \
  ".cfi_startproc\n"         \
  "endbr64\n"

#define END_FUNCTION(name) \
  "ret\n"                  \
  ".cfi_endproc\n"         \
  ".size " name ", .-" name "\n"

__asm__(
    ".pushsection .rodata\n"
    ".p2align 5\n"
    ".Lbn254_p:\n"
    ".quad " BN254_STR(BN254_P0) ", " BN254_STR(BN254_P1) ", " BN254_STR(BN254_P2) ", " BN254_STR(BN254_P3) "\n"
    ".Lbn254_pinv:\n"
    ".quad " BN254_STR(BN254_PINV) "\n"
    ".popsection\n"
    ".pushsection .text\n"

    // ---- bn254_fp2_mul_adx(out = rdi, a = rsi, b = rdx) ----
    // Frame: 0 SA = a0 + a1 (< 4p < 2^256), 32 SB = b0 + b1 (< 2p), 64 T0 and then
    // D = T0 - T1 (+ p 2^256 when negative), 128 U = T0 + T1.
    FUNCTION("bn254_fp2_mul_adx")
    PUSH_REGS
    "subq $192, %rsp\n"
    ".cfi_adjust_cfa_offset 192\n"
    "movq %rdx, %rcx\n"
    "movq 0(%rsi), %r8\n"
    "addq 32(%rsi), %r8\n"
    "movq 8(%rsi), %r9\n"
    "adcq 40(%rsi), %r9\n"
    "movq 16(%rsi), %r10\n"
    "adcq 48(%rsi), %r10\n"
    "movq 24(%rsi), %r11\n"
    "adcq 56(%rsi), %r11\n"
    "movq 0(%rcx), %r12\n"
    "addq 32(%rcx), %r12\n"
    "movq 8(%rcx), %r13\n"
    "adcq 40(%rcx), %r13\n"
    "movq 16(%rcx), %r14\n"
    "adcq 48(%rcx), %r14\n"
    "movq 24(%rcx), %r15\n"
    "adcq 56(%rcx), %r15\n"
    "movq %r8, 0(%rsp)\n"
    "movq %r9, 8(%rsp)\n"
    "movq %r10, 16(%rsp)\n"
    "movq %r11, 24(%rsp)\n"
    "movq %r12, 32(%rsp)\n"
    "movq %r13, 40(%rsp)\n"
    "movq %r14, 48(%rsp)\n"
    "movq %r15, 56(%rsp)\n"
    // T0 = a0 b0 (< 2p^2)
    MUL_4X4_R8("0(%rsi)", "8(%rsi)", "16(%rsi)", "24(%rsi)", "0(%rcx)", "8(%rcx)", "16(%rcx)", "24(%rcx)")
    "movq %r8, 64(%rsp)\n"
    "movq %r9, 72(%rsp)\n"
    "movq %r10, 80(%rsp)\n"
    "movq %r11, 88(%rsp)\n"
    "movq %r12, 96(%rsp)\n"
    "movq %r13, 104(%rsp)\n"
    "movq %r14, 112(%rsp)\n"
    "movq %r15, 120(%rsp)\n"
    // T1 = a1 b1 (< 2p^2)
    MUL_4X4_R8("32(%rsi)", "40(%rsi)", "48(%rsi)", "56(%rsi)", "32(%rcx)", "40(%rcx)", "48(%rcx)", "56(%rcx)")
    // U = T0 + T1 into its slot, then D = T0 - T1 in T0's slot (two passes: SBB writes OF too).
#define U_WORD(op, off, r)            \
    "movq 64+" off "(%rsp), %rax\n"   \
    op " " r ", %rax\n"               \
    "movq %rax, 128+" off "(%rsp)\n"
    U_WORD("addq", "0", "%r8")
    U_WORD("adcq", "8", "%r9")
    U_WORD("adcq", "16", "%r10")
    U_WORD("adcq", "24", "%r11")
    U_WORD("adcq", "32", "%r12")
    U_WORD("adcq", "40", "%r13")
    U_WORD("adcq", "48", "%r14")
    U_WORD("adcq", "56", "%r15")
#undef U_WORD
    "subq %r8, 64(%rsp)\n"
    "sbbq %r9, 72(%rsp)\n"
    "sbbq %r10, 80(%rsp)\n"
    "sbbq %r11, 88(%rsp)\n"
    "sbbq %r12, 96(%rsp)\n"
    "sbbq %r13, 104(%rsp)\n"
    "sbbq %r14, 112(%rsp)\n"
    "sbbq %r15, 120(%rsp)\n"
    // D + (p 2^256 masked by the borrow): T0 - T1 + p 2^256 in (0, p 2^256) when negative.
    "sbbq %rax, %rax\n"
    "movq .Lbn254_p+0(%rip), %r8\n"
    "andq %rax, %r8\n"
    "movq .Lbn254_p+8(%rip), %r9\n"
    "andq %rax, %r9\n"
    "movq .Lbn254_p+16(%rip), %r10\n"
    "andq %rax, %r10\n"
    "andq .Lbn254_p+24(%rip), %rax\n"
    "addq %r8, 96(%rsp)\n"
    "adcq %r9, 104(%rsp)\n"
    "adcq %r10, 112(%rsp)\n"
    "adcq %rax, 120(%rsp)\n"
    // T2 = SA SB (< 8p^2); c1 = T2 - U = a0 b1 + a1 b0 (< 4p^2 < p 2^256).
    MUL_4X4_R8("0(%rsp)", "8(%rsp)", "16(%rsp)", "24(%rsp)", "32(%rsp)", "40(%rsp)", "48(%rsp)", "56(%rsp)")
    "subq 128(%rsp), %r8\n"
    "sbbq 136(%rsp), %r9\n"
    "sbbq 144(%rsp), %r10\n"
    "sbbq 152(%rsp), %r11\n"
    "sbbq 160(%rsp), %r12\n"
    "sbbq 168(%rsp), %r13\n"
    "sbbq 176(%rsp), %r14\n"
    "sbbq 184(%rsp), %r15\n"
    REDC_STORE_R8("32(%rdi)", "40(%rdi)", "48(%rdi)", "56(%rdi)")
    "movq 64(%rsp), %r8\n"
    "movq 72(%rsp), %r9\n"
    "movq 80(%rsp), %r10\n"
    "movq 88(%rsp), %r11\n"
    "movq 96(%rsp), %r12\n"
    "movq 104(%rsp), %r13\n"
    "movq 112(%rsp), %r14\n"
    "movq 120(%rsp), %r15\n"
    REDC_STORE_R8("0(%rdi)", "8(%rdi)", "16(%rdi)", "24(%rdi)")
    "addq $192, %rsp\n"
    ".cfi_adjust_cfa_offset -192\n"
    POP_REGS
    END_FUNCTION("bn254_fp2_mul_adx")

    // ---- bn254_fp2_sqr_adx(out = rdi, a = rsi) ----
    // Frame: 0 SA = a0 + a1 (< 2p), 32 SD = a0 + p - a1 (< 2p), 64 a0 (out may be a: c0 is
    // stored before c1 is computed).
    FUNCTION("bn254_fp2_sqr_adx")
    PUSH_REGS
    "subq $96, %rsp\n"
    ".cfi_adjust_cfa_offset 96\n"
    "movq 0(%rsi), %r8\n"
    "movq 8(%rsi), %r9\n"
    "movq 16(%rsi), %r10\n"
    "movq 24(%rsi), %r11\n"
    "movq %r8, 64(%rsp)\n"
    "movq %r9, 72(%rsp)\n"
    "movq %r10, 80(%rsp)\n"
    "movq %r11, 88(%rsp)\n"
    "movq %r8, %r12\n"
    "movq %r9, %r13\n"
    "movq %r10, %r14\n"
    "movq %r11, %r15\n"
    "addq 32(%rsi), %r8\n"
    "adcq 40(%rsi), %r9\n"
    "adcq 48(%rsi), %r10\n"
    "adcq 56(%rsi), %r11\n"
    "addq .Lbn254_p+0(%rip), %r12\n"
    "adcq .Lbn254_p+8(%rip), %r13\n"
    "adcq .Lbn254_p+16(%rip), %r14\n"
    "adcq .Lbn254_p+24(%rip), %r15\n"
    "subq 32(%rsi), %r12\n"
    "sbbq 40(%rsi), %r13\n"
    "sbbq 48(%rsi), %r14\n"
    "sbbq 56(%rsi), %r15\n"
    "movq %r8, 0(%rsp)\n"
    "movq %r9, 8(%rsp)\n"
    "movq %r10, 16(%rsp)\n"
    "movq %r11, 24(%rsp)\n"
    "movq %r12, 32(%rsp)\n"
    "movq %r13, 40(%rsp)\n"
    "movq %r14, 48(%rsp)\n"
    "movq %r15, 56(%rsp)\n"
    // c0 = SA SD (< 4p^2): the row of SA0 from the registers (not waiting for the frame),
    // SD's words read before each is overwritten; the other rows from the frame.
    "movq %r8, %rdx\n"
    "mulxq %r12, %r8, %r9\n"
    "mulxq %r13, %rax, %r10\n"
    "addq %rax, %r9\n"
    "mulxq %r14, %rax, %r11\n"
    "adcq %rax, %r10\n"
    "mulxq %r15, %rax, %r12\n"
    "adcq %rax, %r11\n"
    "adcq $0, %r12\n"
    MUL_ROW("32(%rsp)", "40(%rsp)", "48(%rsp)", "56(%rsp)", "8(%rsp)", "%r9", "%r10", "%r11", "%r12", "%r13")
    MUL_ROW("32(%rsp)", "40(%rsp)", "48(%rsp)", "56(%rsp)", "16(%rsp)", "%r10", "%r11", "%r12", "%r13", "%r14")
    MUL_ROW("32(%rsp)", "40(%rsp)", "48(%rsp)", "56(%rsp)", "24(%rsp)", "%r11", "%r12", "%r13", "%r14", "%r15")
    REDC_STORE16_R8("0(%rdi)", "16(%rdi)")
    // c1 = 2 a0 a1 (< 2p^2), doubled on the double-width value before the reduction.
    MUL_4X4_R8("64(%rsp)", "72(%rsp)", "80(%rsp)", "88(%rsp)", "32(%rsi)", "40(%rsi)", "48(%rsi)", "56(%rsi)")
    "addq %r8, %r8\n"
    "adcq %r9, %r9\n"
    "adcq %r10, %r10\n"
    "adcq %r11, %r11\n"
    "adcq %r12, %r12\n"
    "adcq %r13, %r13\n"
    "adcq %r14, %r14\n"
    "adcq %r15, %r15\n"
    REDC_STORE16_R8("32(%rdi)", "48(%rdi)")
    "addq $96, %rsp\n"
    ".cfi_adjust_cfa_offset -96\n"
    POP_REGS
    END_FUNCTION("bn254_fp2_sqr_adx")
    ".popsection\n");

#endif
