// Saving and restoring execution contexts on x86-64 (System V calling convention).
// The buffer holds rbx, rbp, r12, r13, r14, r15, the stack pointer and the resume
// address, 8 bytes each, in this order.

#if defined(__x86_64__)

    .text

// int __mysetjmp(buf): saves the callee-saved registers, the caller's stack pointer as it
// is after this call returns, and the return address; returns 0.
    .globl __mysetjmp
    .type __mysetjmp, @function
    .p2align 4
__mysetjmp:
    .cfi_startproc
    movq %rbx, 0(%rdi)
    movq %rbp, 8(%rdi)
    movq %r12, 16(%rdi)
    movq %r13, 24(%rdi)
    movq %r14, 32(%rdi)
    movq %r15, 40(%rdi)
    leaq 8(%rsp), %rdx
    movq %rdx, 48(%rdi)
    movq (%rsp), %rax
    movq %rax, 56(%rdi)
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size __mysetjmp, .-__mysetjmp

// void __mylongjmp(buf, value): restores the buffer and jumps to its resume address with
// eax = value, or 1 when value is 0. Never returns.
    .globl __mylongjmp
    .type __mylongjmp, @function
    .p2align 4
__mylongjmp:
    .cfi_startproc
    movl %esi, %eax
    testl %eax, %eax
    jnz 1f
    movl $1, %eax
1:
    movq 0(%rdi), %rbx
    movq 8(%rdi), %rbp
    movq 16(%rdi), %r12
    movq 24(%rdi), %r13
    movq 32(%rdi), %r14
    movq 40(%rdi), %r15
    movq 48(%rdi), %rsp
    jmpq *56(%rdi)
    .cfi_endproc
    .size __mylongjmp, .-__mylongjmp

// void __myswitchjmp(save, resume): __mysetjmp(save) followed by __mylongjmp(resume, 1) in
// one routine. save gets what __mysetjmp stores (so a later jump to it returns from this
// call, with eax = 1); resume is loaded as __mylongjmp loads it. Returns only through a
// later jump to save.
    .globl __myswitchjmp
    .type __myswitchjmp, @function
    .p2align 4
__myswitchjmp:
    .cfi_startproc
    movq %rbx, 0(%rdi)
    movq %rbp, 8(%rdi)
    movq %r12, 16(%rdi)
    movq %r13, 24(%rdi)
    movq %r14, 32(%rdi)
    movq %r15, 40(%rdi)
    leaq 8(%rsp), %rdx
    movq %rdx, 48(%rdi)
    movq (%rsp), %rax
    movq %rax, 56(%rdi)
    movl $1, %eax
    movq 0(%rsi), %rbx
    movq 8(%rsi), %rbp
    movq 16(%rsi), %r12
    movq 24(%rsi), %r13
    movq 32(%rsi), %r14
    movq 40(%rsi), %r15
    movq 48(%rsi), %rsp
    jmpq *56(%rsi)
    .cfi_endproc
    .size __myswitchjmp, .-__myswitchjmp

#endif

#if defined(__ELF__)
    .section .note.GNU-stack, "", @progbits
#endif
