; Processor access primitives of the driver image, declared in primitives.h.
;
; Microsoft x64 calling convention: arguments in RCX, RDX, R8, R9; result in RAX; RBX, RBP, RDI,
; RSI and R12-R15 must be preserved. Each routine acts on the processor that calls it and keeps no
; state.

bits 64
default rel

%define CR0_NW (1 << 29)                 ; not write-through
%define CR0_CD (1 << 30)                 ; cache disable
%define CR0_CACHE_BITS (CR0_CD | CR0_NW)
%define CR4_MCE (1 << 6)                 ; machine-check enable
%define CR4_PGE (1 << 7)                 ; global pages
%define RFLAGS_IF_BIT 9                  ; interrupt flag

section .text

; ---------------------------------------------------------------------------------------------
; Model-specific registers, CPUID, time-stamp counter
; ---------------------------------------------------------------------------------------------

; UINT64 ReadMsr(UINT32 Index)
global ReadMsr
ReadMsr:
    rdmsr                                ; ECX = index
    shl rdx, 32
    or rax, rdx
    ret

; VOID WriteMsr(UINT32 Index, UINT64 Value)
global WriteMsr
WriteMsr:
    mov rax, rdx                         ; EAX = bits 31-0
    shr rdx, 32                          ; EDX = bits 63-32
    wrmsr                                ; ECX = index
    ret

; VOID CpuidQuery(UINT32 Leaf, CpuidResult* Result)
; ECX keeps the leaf number: the leaves asked this way take no sub-leaf. A null Result still
; executes CPUID (some leaves are executed for their side effect) but stores nothing.
global CpuidQuery
CpuidQuery:
    push rbx
    mov r8, rdx                          ; CPUID overwrites RDX
    mov eax, ecx
    cpuid
    test r8, r8
    jz .done
    mov [r8], eax
    mov [r8 + 4], ebx
    mov [r8 + 8], ecx
    mov [r8 + 12], edx
.done:
    pop rbx
    ret

; VOID CpuidQueryEx(UINT32 Leaf, UINT32 SubLeaf, CpuidResult* Result)
global CpuidQueryEx
CpuidQueryEx:
    push rbx
    mov eax, ecx
    mov ecx, edx
    cpuid
    mov [r8], eax
    mov [r8 + 4], ebx
    mov [r8 + 8], ecx
    mov [r8 + 12], edx
    pop rbx
    ret

; UINT64 ReadTsc(VOID)
global ReadTsc
ReadTsc:
    rdtsc
    shl rdx, 32
    or rax, rdx
    ret

; ---------------------------------------------------------------------------------------------
; Cache control
; ---------------------------------------------------------------------------------------------

; VOID CacheWriteBackInvalidate(VOID)
global CacheWriteBackInvalidate
CacheWriteBackInvalidate:
    wbinvd
    ret

; VOID CacheInvalidate(VOID): the cache contents are dropped, not written back.
global CacheInvalidate
CacheInvalidate:
    invd
    ret

; VOID CacheDisable(VOID)
; The BSP's bracket around MTRR writes. When caching is on (CD and NW both clear), set CD and NW in
; one CR0 write and write the caches back. When either bit is already set, an outer bracket has
; caching off already: leave CR0 and the caches alone.
global CacheDisable
CacheDisable:
    mov rax, cr0
    test rax, CR0_CACHE_BITS
    jnz .done
    or rax, CR0_CACHE_BITS
    mov cr0, rax
    wbinvd
.done:
    ret

; VOID CacheEnable(VOID): drop the caches filled while disabled, then clear CD and NW in one write.
global CacheEnable
CacheEnable:
    invd
    mov rax, cr0
    and rax, ~CR0_CACHE_BITS
    mov cr0, rax
    ret

; UINT64 CacheDisableSaveCr4(VOID)
; The AP's bracket around the MTRR load: caching off with NW clear, caches written back, global
; pages off and the TLB flushed. Returns CR4 as it was before global pages were turned off.
global CacheDisableSaveCr4
CacheDisableSaveCr4:
    mov rax, cr0
    and rax, ~CR0_NW
    or rax, CR0_CD
    mov cr0, rax
    wbinvd
    mov rax, cr4                         ; the result
    mov rdx, rax
    and rdx, ~CR4_PGE
    mov cr4, rdx
    mov rdx, cr3
    mov cr3, rdx                         ; flushes the TLB
    ret

; VOID CacheRestoreCr4(UINT64 SavedCr4)
; Closes the bracket above: flush the TLB, caching on (CD and NW clear, one write), CR4 back
; exactly as saved. No INVD or WBINVD.
global CacheRestoreCr4
CacheRestoreCr4:
    mov rax, cr3
    mov cr3, rax
    mov rax, cr0
    and rax, ~CR0_CACHE_BITS
    mov cr0, rax
    mov cr4, rcx
    ret

; VOID SetCr4MachineCheckEnable(VOID)
global SetCr4MachineCheckEnable
SetCr4MachineCheckEnable:
    mov rax, cr4
    or rax, CR4_MCE
    mov cr4, rax
    ret

; ---------------------------------------------------------------------------------------------
; Control and debug registers
; ---------------------------------------------------------------------------------------------

global ReadCr0
ReadCr0:
    mov rax, cr0
    ret

global WriteCr0
WriteCr0:
    mov cr0, rcx
    ret

global ReadCr2
ReadCr2:
    mov rax, cr2
    ret

global ReadCr3
ReadCr3:
    mov rax, cr3
    ret

global WriteCr3
WriteCr3:
    mov cr3, rcx
    ret

global ReadCr4
ReadCr4:
    mov rax, cr4
    ret

global WriteCr4
WriteCr4:
    mov cr4, rcx
    ret

global ReadDr7
ReadDr7:
    mov rax, dr7
    ret

global WriteDr7
WriteDr7:
    mov dr7, rcx
    ret

; ---------------------------------------------------------------------------------------------
; Interrupt flag, pause, endless stop
; ---------------------------------------------------------------------------------------------

global PauseCpu
PauseCpu:
    pause
    ret

global InterruptsOff
InterruptsOff:
    cli
    ret

global InterruptsOn
InterruptsOn:
    sti
    ret

; BOOLEAN InterruptsEnabled(VOID): RFLAGS.IF as 0 or 1.
global InterruptsEnabled
InterruptsEnabled:
    pushfq
    pop rax
    shr eax, RFLAGS_IF_BIT
    and eax, 1
    ret

; VOID StopProcessor(VOID)
; The end of a processor that must never resume (the default exception handler): an empty loop,
; without HLT, whose wake-up by an NMI or SMI would fall through, and without PAUSE. The interrupt
; flag is left as the caller has it.
global StopProcessor
StopProcessor:
    jmp StopProcessor

; ---------------------------------------------------------------------------------------------
; Segments and descriptor tables
; ---------------------------------------------------------------------------------------------

; UINT16 ReadCodeSelector(VOID)
global ReadCodeSelector
ReadCodeSelector:
    xor eax, eax
    mov ax, cs
    ret

; VOID LoadGdtRegister(const DescriptorRegister* Image): no segment register is reloaded.
global LoadGdtRegister
LoadGdtRegister:
    lgdt [rcx]
    ret

; VOID LoadSegmentSelectors(UINT16 CodeSelector, UINT16 DataSelector)
; A 64-bit far return to the next instruction reloads CS; SS, DS and ES follow. The stack is as the
; caller left it once the far return has taken its two slots.
global LoadSegmentSelectors
LoadSegmentSelectors:
    movzx eax, cx
    push rax                             ; the new CS
    lea rax, [.reloaded]
    push rax                             ; and the RIP to go on at
    o64 retf
.reloaded:
    mov ss, dx
    mov ds, dx
    mov es, dx
    ret

global LoadIdtRegister
LoadIdtRegister:
    lidt [rcx]
    ret

; VOID StoreGdtRegister(DescriptorRegister* Image): the 10-byte limit and base.
global StoreGdtRegister
StoreGdtRegister:
    sgdt [rcx]
    ret

global StoreIdtRegister
StoreIdtRegister:
    sidt [rcx]
    ret

; ---------------------------------------------------------------------------------------------
; Memory-mapped registers at physical addresses (identity mapped), one access of the given width
; ---------------------------------------------------------------------------------------------

; UINT8 MmioRead8(UINT64 Address)
global MmioRead8
MmioRead8:
    movzx eax, byte [rcx]
    ret

; UINT16 MmioRead16(UINT64 Address)
global MmioRead16
MmioRead16:
    movzx eax, word [rcx]
    ret

; UINT32 MmioRead32(UINT64 Address)
global MmioRead32
MmioRead32:
    mov eax, [rcx]
    ret

; VOID MmioWrite8(UINT64 Address, UINT8 Value)
global MmioWrite8
MmioWrite8:
    mov [rcx], dl
    ret

; VOID MmioWrite32(UINT64 Address, UINT32 Value)
global MmioWrite32
MmioWrite32:
    mov [rcx], edx
    ret

; ---------------------------------------------------------------------------------------------
; I/O ports: OUT takes the port in DX and the value in AL, AX or EAX
; ---------------------------------------------------------------------------------------------

; VOID IoWrite8(UINT16 Port, UINT8 Value)
global IoWrite8
IoWrite8:
    mov eax, edx
    mov edx, ecx
    out dx, al
    ret

; VOID IoWrite16(UINT16 Port, UINT16 Value)
global IoWrite16
IoWrite16:
    mov eax, edx
    mov edx, ecx
    out dx, ax
    ret

; VOID IoWrite32(UINT16 Port, UINT32 Value)
global IoWrite32
IoWrite32:
    mov eax, edx
    mov edx, ecx
    out dx, eax
    ret
