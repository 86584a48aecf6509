; The boot stub of the QEMU test platform. QEMU's -kernel loads this image as a multiboot v1 kernel
; (the a.out-kludge header gives the load addresses, so the file is a flat binary) and enters it in
; 32-bit protected mode with paging off. The stub builds identity page tables for the low 64 GiB in
; 2 MiB pages (RAM write-back, below 4 GiB and above it where q35 puts what does not fit below; the
; 4th GiB, which holds the I/O APIC and local APIC pages, uncached and execute-disabled, as firmware
; memory protection maps MMIO), enters long mode with EFER.NXE on the
; GDT of selectors.inc and calls PlatformMain. The execute-disable bits make every
; processor that touches the APIC pages depend on NXE: without it they are reserved bits.

MultibootMagic equ 0x1BADB002
MultibootFlags equ (1 << 0) | (1 << 1) | (1 << 16) ; page-aligned modules, memory map, addresses

%include "qemu/boot/selectors.inc"

PageWritable equ 0x003                   ; present, writable
PageLarge equ 0x080                      ; 2 MiB page
PageUncached equ 0x018                   ; PCD and PWT
UncachedGiB equ 3                        ; the 4th GiB: MMIO only on this machine
MappedGiB equ 64                         ; the platform hands out no RAM above this (hardware.h)
PageExecuteDisableHigh equ 1 << 31       ; bit 63 of an entry, in its upper half

Cr0ProtectedMode equ 1 << 0
Cr0MonitorCoprocessor equ 1 << 1
Cr0Emulation equ 1 << 2
Cr0NotWriteThrough equ 1 << 29
Cr0CacheDisable equ 1 << 30
Cr0Paging equ 1 << 31
Cr4Pae equ 1 << 5
Cr4OsFxsr equ 1 << 9
Cr4OsXmmExcpt equ 1 << 10
MsrEfer equ 0xC0000080
EferLme equ 1 << 8
EferNxe equ 1 << 11

BootStackSize equ 0x10000

extern ImageStart
extern ImageLoadEnd
extern ImageBssEnd
extern PlatformMain

global BootEntry32

section .multiboot progbits alloc exec align=4
bits 32
MultibootHeader:
  dd MultibootMagic
  dd MultibootFlags
  dd -(MultibootMagic + MultibootFlags)
  dd MultibootHeader
  dd ImageStart
  dd ImageLoadEnd
  dd ImageBssEnd
  dd BootEntry32

; EAX holds the multiboot magic and EBX the information record; both are passed on in EDI and ESI.
BootEntry32:
  cli
  mov edi, eax
  mov esi, ebx
  mov esp, BootStackTop

  ; PML4[0] -> PDPT; PDPT[n] -> PD n; PD n entry m maps n GiB + m * 2 MiB.
  mov eax, PageDirectoryPointers
  or eax, PageWritable
  mov [Pml4], eax
  xor ecx, ecx
.next_directory:
  mov eax, ecx
  shl eax, 12
  add eax, PageDirectories
  or eax, PageWritable
  mov [PageDirectoryPointers + ecx * 8], eax
  inc ecx
  cmp ecx, MappedGiB
  jb .next_directory

  xor ecx, ecx                           ; entry index over all the directories
.next_page:
  mov eax, ecx
  shl eax, 21                            ; low 32 bits of the address
  or eax, PageWritable | PageLarge
  mov edx, ecx
  shr edx, 11                            ; high 32 bits of the address
  cmp ecx, UncachedGiB * 512
  jb .cached
  cmp ecx, (UncachedGiB + 1) * 512
  jae .cached
  or eax, PageUncached
  or edx, PageExecuteDisableHigh
.cached:
  mov [PageDirectories + ecx * 8], eax
  mov [PageDirectories + ecx * 8 + 4], edx
  inc ecx
  cmp ecx, MappedGiB * 512
  jb .next_page

  mov eax, cr4
  or eax, Cr4Pae | Cr4OsFxsr | Cr4OsXmmExcpt
  mov cr4, eax
  mov eax, Pml4
  mov cr3, eax
  mov ecx, MsrEfer
  rdmsr
  or eax, EferLme | EferNxe
  wrmsr
  mov eax, cr0
  and eax, ~(Cr0Emulation | Cr0CacheDisable | Cr0NotWriteThrough)
  or eax, Cr0ProtectedMode | Cr0MonitorCoprocessor | Cr0Paging
  mov cr0, eax
  lgdt [GdtRegister]
  jmp CodeSelector64:LongModeEntry

bits 64
LongModeEntry:
  mov ax, DataSelector
  mov ds, ax
  mov es, ax
  mov ss, ax
  mov fs, ax
  mov gs, ax
  mov rsp, BootStackTop
  mov edi, edi
  mov esi, esi
  call PlatformMain
.stop:
  cli
  hlt
  jmp .stop

align 8
%ifdef PLATFORM_MINIMAL_GDT
; Three descriptors: null, 64-bit code at 0x08, data at 0x10.
Gdt:
  dq 0
  dq 0x00AF9A000000FFFF
  dq 0x00CF92000000FFFF
%else
; Nine flat descriptors in the driver's layout: data at 0x08, 0x18 and 0x30, 64-bit code at 0x10
; and 0x38, 32-bit code at 0x20.
Gdt:
  dq 0
  dq 0x00CF92000000FFFF
  dq 0x00AF9A000000FFFF
  dq 0x00CF92000000FFFF
  dq 0x00CF9A000000FFFF
  dq 0
  dq 0x00CF92000000FFFF
  dq 0x00AF9A000000FFFF
  dq 0
%endif
GdtEnd:
GdtRegister:
  dw GdtEnd - Gdt - 1
  dq Gdt

section .bss nobits alloc write align=4096
Pml4: resb 4096
PageDirectoryPointers: resb 4096
PageDirectories: resb MappedGiB * 4096
BootStack: resb BootStackSize
BootStackTop:
