; The 256 interrupt entry stubs and CommonInterruptEntry, shared by every vector of the driver's IDT.
;
; CommonInterruptEntry saves the interrupted processor state on the interrupted stack as the
; 856-byte x64 system context, calls the handler registered for the vector (if any) with the
; firmware calling convention, restores the state the handler may have changed and returns from
; the interrupt. It keeps everything on the stack and writes no global, so it is re-entrant.

bits 64
default rel

%define CR4_DE (1 << 3)                  ; debugging extensions
%define CR4_OSFXSR (1 << 9)              ; FXSAVE / FXRSTOR and SSE enabled
%define STUB_SIZE 8
%define VECTOR_COUNT 256
%define FIRST_EXTERNAL_VECTOR 32

extern InterruptTablePointer             ; the driver's pointer to ExternalVectorTable

section .text

; Stub v: a near call of CommonInterruptEntry, then the vector as a 16-bit value, then a NOP. The
; call never returns here: the return address it pushes only tells the entry where the vector is.
global InterruptEntryStubs
InterruptEntryStubs:
%assign vector 0
%rep VECTOR_COUNT
    call CommonInterruptEntry
    dw vector
    nop
%assign vector vector + 1
%endrep
%if ($ - InterruptEntryStubs) != VECTOR_COUNT * STUB_SIZE
%error "every interrupt stub must be 8 bytes long"
%endif

; Entered from a stub with the processor's interrupt frame (SS, RSP, RFLAGS, CS, RIP and, for some
; exceptions, an error code) and the stub's return address on the stack.
;
; Stack from RBP once the frame is normalised (step 4):
%define SAVED_RBP    rbp + 0             ; the interrupted RBP
%define SAVED_RCX    rbp + 8             ; the interrupted RCX, later the vector number
%define ERROR_CODE   rbp + 16            ; pushed by the processor, or 0
%define FRAME_RIP    rbp + 24
%define FRAME_CS     rbp + 32
%define FRAME_RFLAGS rbp + 40
%define FRAME_RSP    rbp + 48
%define FRAME_SS     rbp + 56
%define HANDLER_FRAME 40                 ; 32 bytes of argument home space, 8 to align the call

global CommonInterruptEntry
CommonInterruptEntry:
    cli                                  ; 1
    xchg rcx, [rsp]                      ; 2: interrupted RCX into the return-address slot
    movzx ecx, word [rcx]                ;    the vector number after the stub's call

    cmp ecx, FIRST_EXTERNAL_VECTOR       ; 3: only exceptions can carry an error code
    jae .no_error_code
    bt dword [ErrorCodeVectorMask], ecx
    jc .error_code_present
.no_error_code:
    push qword [rsp]                     ;    saved RCX one slot down, 0 where it was
    mov qword [rsp + 8], 0
.error_code_present:

    push rbp                             ; 4
    mov rbp, rsp

    push r15                             ; 5
    push r14
    push r13
    push r12
    push r11
    push r10
    push r9
    push r8
    push rax
    push qword [SAVED_RCX]
    push rdx
    push rbx
    push qword [FRAME_RSP]
    push qword [SAVED_RBP]
    push rsi
    push rdi

    movzx rax, word [FRAME_SS]           ; 6
    push rax
    movzx rax, word [FRAME_CS]
    push rax
    xor eax, eax
    mov ax, ds
    push rax
    mov ax, es
    push rax
    mov ax, fs
    push rax
    mov ax, gs
    push rax

    mov [SAVED_RCX], rcx                 ; 7: the context keeps the interrupted RCX

    push qword [FRAME_RIP]               ; 8
    sub rsp, 16
    sidt [rsp]
    sub rsp, 16
    sgdt [rsp]
    xor eax, eax
    str ax
    push rax
    sldt ax
    push rax
    push qword [FRAME_RFLAGS]

    mov rax, cr8                         ; 9
    push rax
    mov rax, cr4
    or rax, CR4_DE | CR4_OSFXSR
    mov cr4, rax
    push rax
    mov rax, cr3
    push rax
    mov rax, cr2
    push rax
    push qword 0                         ;    Cr1
    mov rax, cr0
    push rax

    mov rax, dr7                         ; 10
    push rax
    xor eax, eax
    mov dr7, rax
    mov rax, dr6
    push rax
    xor eax, eax
    mov dr6, rax
    mov rax, dr3
    push rax
    mov rax, dr2
    push rax
    mov rax, dr1
    push rax
    mov rax, dr0
    push rax

    sub rsp, 512                         ; 11: 16-byte aligned, whatever the frame held
    fxsave [rsp]
    push qword [ERROR_CODE]              ;    ExceptionData: RSP now addresses the context

    mov rax, [InterruptTablePointer]     ; 12
    mov rax, [rax + rcx * 8]
    test rax, rax
    jz .no_handler
    mov rdx, rsp                         ;    (vector in RCX, context in RDX)
    cld                                  ;    the calling convention wants DF clear; iretq
                                         ;    gives the interrupted code its own DF back
    sub rsp, HANDLER_FRAME
    call rax
    add rsp, HANDLER_FRAME
.no_handler:

    cli                                  ; 13: the handler may have set IF

    add rsp, 8                           ; 14
    fxrstor [rsp]
    add rsp, 512

    pop rax                              ; 15
    mov dr0, rax
    pop rax
    mov dr1, rax
    pop rax
    mov dr2, rax
    pop rax
    mov dr3, rax
    add rsp, 8                           ;    Dr6 stays as the entry left it
    pop rax
    mov dr7, rax

    pop rax                              ; 16
    mov cr0, rax
    add rsp, 8                           ;    Cr1
    pop rax
    mov cr2, rax
    pop rax
    mov cr3, rax
    pop rax
    mov cr4, rax
    pop rax
    mov cr8, rax

    pop qword [FRAME_RFLAGS]             ; 17
    add rsp, 8 + 8 + 16 + 16             ;    Ldtr, Tr, Gdtr, Idtr
    pop qword [FRAME_RIP]

    add rsp, 16                          ; 18: Gs and Fs are not reloaded
    pop rax
    mov es, eax
    pop rax
    mov ds, eax

    pop qword [FRAME_CS]                 ; 19
    pop qword [FRAME_SS]

    pop rdi                              ; 20
    pop rsi
    add rsp, 8                           ;    Rbp: restored from the entry's own copy below
    pop qword [FRAME_RSP]
    pop rbx
    pop rdx
    pop rcx
    pop rax
    pop r8
    pop r9
    pop r10
    pop r11
    pop r12
    pop r13
    pop r14
    pop r15

    mov rsp, rbp                         ; 21
    pop rbp
    add rsp, 16                          ;    the vector slot and the error code
    iretq

; Bit v set: the processor pushes an error code for exception v (8, 10-14 and 17).
ErrorCodeVectorMask:
    dd 0x00027D00

; End of the code above, so that it can be run as a whole on an emulated processor.
global InterruptEntryCodeEnd
InterruptEntryCodeEnd:
