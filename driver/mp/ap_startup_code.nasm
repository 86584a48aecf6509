; ApStartupCode: what an application processor runs after INIT and a start-up IPI, from a copy in
; the 4 KiB wake-up buffer at vector × 4096. In the counting phase it records the processor's
; presence and self-test result in ApTable and halts in real mode. Otherwise it switches through
; 32-bit protected mode into 64-bit mode with the BSP's page tables and the copies of its GDT and
; IDT, takes the stack slot of its processor number and calls ApProcedure, then halts.
;
; All data is addressed relative to the buffer, so the code runs wherever it is copied; only the
; two far jumps hold absolute targets, patched after each copy. The offsets of the entries and of
; the jumps are part of the wake-up buffer's format and are checked below.

%define CODE_SIZE 0x10D                 ; size of the code
%define PROTECTED_ENTRY 0x78
%define REAL_TO_PROTECTED_JUMP 0x6F      ; its 32-bit target at +3
%define LONG_ENTRY 0xB9
%define PROTECTED_TO_LONG_JUMP 0xB1      ; its 32-bit target at +2

; The start-up data of the buffer (offsets from the buffer's start).
%define LEFT_OUT_CODE 0x110              ; ApLeftOutCode's copy
%define LEFT_OUT_BEYOND_MAP 0x140        ; 32-bit: left-out processors whose ID the map has no bit for
%define LEFT_OUT_MAP 0x148               ; one bit per APIC ID below LEFT_OUT_MAP_BITS
%define LEFT_OUT_MAP_BITS 4096
%define AP_EFER_BITS 0xBB8               ; 32-bit: EFER bits set beside LME (NXE when the BSP has it)
%define NUMBER_OWNER 0xBBC               ; 64 bytes: APIC ID holding each number
%define STACK_SLOT_COUNT 0xBFC           ; 32-bit: slots in the stack area, at most 64
%define STACK_START 0xC08
%define STACK_SIZE 0xC10
%define AP_PROCEDURE 0xC18
%define AP_GDTR 0xC20
%define AP_IDTR 0xC2A
%define BUFFER_START 0xC34
%define AP_CR3 0xC38
%define BIST_COLLECT 0xC3C
%define AP_TABLE 0xC40                   ; 8 bytes per APIC ID: Number, Bist
%define AP_TABLE_ENTRIES 64

%define SELECTOR_DATA32 0x18
%define SELECTOR_CODE32 0x20
%define SELECTOR_DATA 0x30
%define SELECTOR_CODE64 0x38

%define CPUID_TOPOLOGY_LEAF 0xB
%define CR0_PE (1 << 0)
%define CR0_MP (1 << 1)
%define CR0_ET (1 << 4)
%define CR0_PG_BIT 31
%define CR4_PAE_OSFXSR_OSXMMEXCPT 0x620
%define MSR_EFER 0xC0000080
%define EFER_LME (1 << 8)
%define HOME_SPACE 0x20                  ; what a firmware-convention callee may write above its frame

section .text

global ApStartupCode
global ApStartupCodeSize
global ApLeftOutCode
global ApLeftOutCodeSize

bits 16
ApStartupCode:
    mov ebp, eax                         ; the BIST result the processor left in EAX at reset
    ; Real mode reads and writes the buffer through DS alone. The other segment registers are
    ; loaded in protected mode before they are used (INIT leaves FS and GS 0 as it is).
    mov ax, cs
    mov ds, ax
    ; The APIC ID: the 32-bit x2APIC ID of leaf 0xB where the processor has that leaf (the highest
    ; standard leaf reaches it and its first level has a type), else the 8-bit initial APIC ID of
    ; leaf 1, which repeats every 256 IDs. Kept in EBX from here on.
    xor eax, eax
    cpuid
    cmp eax, CPUID_TOPOLOGY_LEAF
    jb .initial_apic_id
    xor eax, eax
    mov al, CPUID_TOPOLOGY_LEAF
    xor ecx, ecx
    cpuid
    mov ebx, edx                         ; the x2APIC ID
    test ch, ch                          ; ECX bits 15-8: the level type, 0 for an invalid level
    jnz .have_apic_id
.initial_apic_id:
    xor eax, eax
    inc ax
    cpuid
    shr ebx, 24
.have_apic_id:
    ; ApTable has no entry for an ID of 64 or more: such a processor is never counted and is left
    ; asleep; ApLeftOutCode records that it is there.
    cmp ebx, AP_TABLE_ENTRIES
    jae near ApLeftOutCode
    cmp dword [BIST_COLLECT], 0
    je .switch_to_protected
    shl bx, 3                            ; the entry's offset; the ID is not needed again
    mov byte [bx + AP_TABLE], 1          ; Number: the table is zeroed before the counting
    mov [bx + AP_TABLE + 4], ebp
.halt:
    cli
    hlt
    jmp .halt
.switch_to_protected:
    mov esi, [BUFFER_START]              ; the buffer's address, kept in ESI from here on
    mov ecx, [AP_CR3]
    o32 lgdt [AP_GDTR]
    o32 lidt [AP_IDTR]
    ; A defined CR0, not the one INIT leaves: caching enabled (CD and NW clear, which INIT keeps
    ; from power-on), write protection and alignment checks off.
    mov eax, CR0_PE | CR0_MP | CR0_ET
    mov cr0, eax
    times REAL_TO_PROTECTED_JUMP - ($ - ApStartupCode) nop
RealToProtectedJump:
    db 0x66, 0x67, 0xEA                  ; far jump, 32-bit offset
    dd PROTECTED_ENTRY                   ; patched: buffer + PROTECTED_ENTRY
    dw SELECTOR_CODE32
%if (RealToProtectedJump - ApStartupCode) != REAL_TO_PROTECTED_JUMP
%error "the real-to-protected far jump must sit at 0x6F"
%endif

bits 32
ProtectedModeEntry:
%if (ProtectedModeEntry - ApStartupCode) != PROTECTED_ENTRY
%error "the protected-mode entry must sit at 0x78"
%endif
    mov ax, SELECTOR_DATA32
    mov ds, ax
    mov es, ax
    mov fs, ax
    mov gs, ax
    mov ss, ax
    mov eax, cr4
    or ax, CR4_PAE_OSFXSR_OSXMMEXCPT
    mov cr4, eax
    mov cr3, ecx
    ; Long mode, and execute-disable when the BSP runs with it: page tables that set the XD bit
    ; would otherwise have a reserved bit set, and the first fetch with paging on would fault.
    mov ecx, MSR_EFER
    rdmsr
    or ah, EFER_LME >> 8
    or eax, [esi + AP_EFER_BITS]
    wrmsr
    mov eax, cr0
    bts eax, CR0_PG_BIT
    mov cr0, eax
    times PROTECTED_TO_LONG_JUMP - ($ - ApStartupCode) nop
ProtectedToLongJump:
    db 0x3E, 0xEA                        ; far jump (the prefix keeps the target at +2)
    dd LONG_ENTRY                        ; patched: buffer + LONG_ENTRY
    dw SELECTOR_CODE64
%if (ProtectedToLongJump - ApStartupCode) != PROTECTED_TO_LONG_JUMP
%error "the protected-to-long far jump must sit at 0xB1"
%endif

bits 64
LongModeEntry:
%if (LongModeEntry - ApStartupCode) != LONG_ENTRY
%error "the long-mode entry must sit at 0xB9"
%endif
    mov ax, SELECTOR_DATA
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov esi, esi                         ; the upper halves are undefined after the mode switch
    mov ebx, ebx
    mov eax, [rsi + rbx * 8 + AP_TABLE]  ; Number, zero-extended
    ; A number without a slot in the stack area never runs: its stack would lie outside it. Nor
    ; does a number that belongs to another processor: this one was not counted, and its slot is
    ; someone else's stack.
    cmp eax, [rsi + STACK_SLOT_COUNT]
    jae .halt
    cmp bl, [rsi + rax + NUMBER_OWNER]
    jne .halt
    inc rax
    imul rax, [rsi + STACK_SIZE]
    add rax, [rsi + STACK_START]
    ; The top of the slot, less the home space a firmware-convention callee may write, so that
    ; nothing is written above the slot. Still a multiple of 16.
    sub rax, HOME_SPACE
    mov rsp, rax
    mov rax, [rsi + AP_PROCEDURE]
    test rax, rax
    jz .halt
    call rax
.halt:
    cli
    hlt
    jmp .halt
    times CODE_SIZE - ($ - ApStartupCode) hlt
ApStartupCodeEnd:
%if (ApStartupCodeEnd - ApStartupCode) != CODE_SIZE
%error "ApStartupCode must be 0x10D bytes long"
%endif

; ApLeftOutCode: copied to LEFT_OUT_CODE of the buffer beside the start-up code, which jumps here
; (a relative jump, so the pair runs wherever it is copied) for a processor whose APIC ID (in EBX)
; is 64 or more. In the counting phase it sets the ID's bit in the left-out map, or counts it when
; the map has no bit for it; then, as in every other phase, it halts in real mode.
    times LEFT_OUT_CODE - ($ - ApStartupCode) hlt
bits 16
ApLeftOutCode:
    cmp dword [BIST_COLLECT], 0
    je .halt
    cmp ebx, LEFT_OUT_MAP_BITS
    jae .beyond_map
    lock bts [LEFT_OUT_MAP], ebx
    jmp .halt
.beyond_map:
    lock inc dword [LEFT_OUT_BEYOND_MAP]
.halt:
    cli
    hlt
    jmp .halt
ApLeftOutCodeEnd:
%if (ApLeftOutCodeEnd - ApStartupCode) > LEFT_OUT_BEYOND_MAP
%error "ApLeftOutCode must end before the left-out count"
%endif

section .rdata align=8                  ; ApStartupCodeSize is read as a 64-bit object
ApStartupCodeSize:
    dq ApStartupCodeEnd - ApStartupCode
ApLeftOutCodeSize:
    dq ApLeftOutCodeEnd - ApLeftOutCode
