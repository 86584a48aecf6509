; ExchangeRole: the two processors of a BSP switch call it at the same time with their exchange
; blocks crossed (rcx: own block, rdx: the other's, r8: the time-stamp counter value after which
; the wait for the other gives up, ~0 for none). Each pushes its whole context, publishes
; where it lies, waits until the other has done the same, takes the other's descriptor tables and
; stack, and once both have loaded, pops the other's context and returns from the other's call.
; CR3 and the segment registers stay the processor's own. The registers the firmware calling
; convention preserves beyond the general ones go with the context too: XMM6 to XMM15, the MXCSR
; and the x87 control word.
;
; A side whose deadline passes before the other has stored its context withdraws its offer: under
; its own lock it looks once more at the other's State and, if that is still short of stored, sets
; its own State to withdrawn and returns from its own call with its own context. A late other side
; that finds the offer withdrawn does the same. Only one lock is held at a time by the side that
; waits without a deadline, so taking the other's lock inside its own cannot deadlock.
;
; Between publishing its stack pointer and returning, neither processor may touch a stack: the
; other one is about to run on it, or still runs on the one it left. The lock and state steps are
; therefore macros, not calls.

struc ExchangeInfo
.Lock:          resb 1                  ; spin lock: 0 free, 0xFF taken
.State:         resb 1                  ; 0 nothing stored, 1 context stored, 2 other's loaded
.Reserved02:    resb 6
.StackPointer:  resq 1                  ; after the context was pushed
.Gdtr:          resb 10                 ; as SGDT stores it: 16-bit limit, 64-bit base
.Idtr:          resb 10
.Reserved24:    resb 4
endstruc

; The layout is the exchange block's stored format: any drift fails the assembly.
%macro CHECK_OFFSET 2
    times (%1) - (%2) nop
    times (%2) - (%1) nop
%endmacro

%define LOCK_TAKEN 0xFF
%define STATE_STORED 1
%define STATE_LOADED 2
%define STATE_WITHDRAWN 3
%define NO_DEADLINE -1
%define SSE_FRAME 176                   ; XMM6-XMM15 (160 bytes), MXCSR at 160, x87 FCW at 164

; Takes the lock of the block at %1 (al is clobbered).
%macro TAKE_LOCK 1
%%retry:
    mov al, LOCK_TAKEN
    xchg al, [%1 + ExchangeInfo.Lock]
    test al, al
    jz %%taken
    pause
    jmp %%retry
%%taken:
%endmacro

%macro RELEASE_LOCK 1
    mov byte [%1 + ExchangeInfo.Lock], 0
%endmacro

; Sets the State of the block at %1 to %2 under its lock.
%macro SET_STATE 2
    TAKE_LOCK %1
    mov byte [%1 + ExchangeInfo.State], %2
    RELEASE_LOCK %1
%endmacro

; Waits until the State of the block at %1, read under its lock, is %2 or more.
%macro WAIT_FOR_STATE 2
%%again:
    TAKE_LOCK %1
    mov ah, [%1 + ExchangeInfo.State]
    RELEASE_LOCK %1
    cmp ah, %2
    jae %%reached
    pause
    jmp %%again
%%reached:
%endmacro

section .text

CHECK_OFFSET ExchangeInfo.Lock, 0x00
CHECK_OFFSET ExchangeInfo.State, 0x01
CHECK_OFFSET ExchangeInfo.StackPointer, 0x08
CHECK_OFFSET ExchangeInfo.Gdtr, 0x10
CHECK_OFFSET ExchangeInfo.Idtr, 0x1A
CHECK_OFFSET ExchangeInfo_size, 40

bits 64

global ExchangeRole
global ExchangeRoleEnd

ExchangeRole:
    push rax
    push rbx
    push rcx
    push rdx
    push rsi
    push rdi
    push rbp
    push r8
    push r9
    push r10
    push r11
    push r12
    push r13
    push r14
    push r15
    mov rax, cr0
    push rax
    mov rax, cr4
    push rax
    pushfq
    sub rsp, SSE_FRAME
    movdqu [rsp + 0x00], xmm6
    movdqu [rsp + 0x10], xmm7
    movdqu [rsp + 0x20], xmm8
    movdqu [rsp + 0x30], xmm9
    movdqu [rsp + 0x40], xmm10
    movdqu [rsp + 0x50], xmm11
    movdqu [rsp + 0x60], xmm12
    movdqu [rsp + 0x70], xmm13
    movdqu [rsp + 0x80], xmm14
    movdqu [rsp + 0x90], xmm15
    stmxcsr [rsp + 0xA0]
    fnstcw [rsp + 0xA4]

    sgdt [rcx + ExchangeInfo.Gdtr]
    sidt [rcx + ExchangeInfo.Idtr]
    mov [rcx + ExchangeInfo.StackPointer], rsp
    SET_STATE rcx, STATE_STORED
.wait_for_other:
    TAKE_LOCK rdx
    mov ah, [rdx + ExchangeInfo.State]
    RELEASE_LOCK rdx
    cmp ah, STATE_WITHDRAWN
    je .restore                          ; the other gave up: keep this side's own context
    cmp ah, STATE_STORED
    jae .other_stored
    cmp r8, NO_DEADLINE
    je .pause
    mov r9, rdx                          ; RDTSC writes EDX
    rdtsc
    shl rdx, 32
    or rax, rdx
    mov rdx, r9
    cmp rax, r8
    jae .withdraw
.pause:
    pause
    jmp .wait_for_other
.withdraw:
    TAKE_LOCK rcx
    TAKE_LOCK rdx
    mov ah, [rdx + ExchangeInfo.State]
    RELEASE_LOCK rdx
    cmp ah, STATE_STORED
    jae .arrived_at_the_deadline
    mov byte [rcx + ExchangeInfo.State], STATE_WITHDRAWN
    RELEASE_LOCK rcx
    jmp .restore
.arrived_at_the_deadline:
    RELEASE_LOCK rcx
.other_stored:

    lgdt [rdx + ExchangeInfo.Gdtr]
    lidt [rdx + ExchangeInfo.Idtr]
    mov rsp, [rdx + ExchangeInfo.StackPointer]
    SET_STATE rcx, STATE_LOADED
    WAIT_FOR_STATE rdx, STATE_LOADED

.restore:
    movdqu xmm6, [rsp + 0x00]
    movdqu xmm7, [rsp + 0x10]
    movdqu xmm8, [rsp + 0x20]
    movdqu xmm9, [rsp + 0x30]
    movdqu xmm10, [rsp + 0x40]
    movdqu xmm11, [rsp + 0x50]
    movdqu xmm12, [rsp + 0x60]
    movdqu xmm13, [rsp + 0x70]
    movdqu xmm14, [rsp + 0x80]
    movdqu xmm15, [rsp + 0x90]
    ldmxcsr [rsp + 0xA0]
    fldcw [rsp + 0xA4]
    add rsp, SSE_FRAME
    popfq
    pop rax
    mov cr4, rax
    pop rax
    mov cr0, rax
    pop r15
    pop r14
    pop r13
    pop r12
    pop r11
    pop r10
    pop r9
    pop r8
    pop rbp
    pop rdi
    pop rsi
    pop rdx
    pop rcx
    pop rbx
    pop rax
    ret
ExchangeRoleEnd:
