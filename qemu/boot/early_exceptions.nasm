; The platform's own IDT for the time before the driver loads its IDT: 32 exception stubs that
; hand the vector, the error code and the faulting RIP to EarlyException, which writes them to the
; log and ends the run. Without it a fault in the platform or the loader would triple-fault QEMU
; without a word.

extern EarlyException
global LoadEarlyExceptionTable

CodeSelector64 equ 0x38
InterruptGate equ 0x8E

section .text
bits 64

%macro ExceptionStub 1
EarlyStub%1:
%if %1 = 8 || (%1 >= 10 && %1 <= 14) || %1 = 17 || %1 = 21 || %1 = 29 || %1 = 30
%else
  push 0                                 ; no error code from the processor: push one
%endif
  push %1
  jmp EarlyCommon
%endmacro

%assign vector 0
%rep 32
  ExceptionStub vector
%assign vector vector + 1
%endrep

; Stack: vector, error code, RIP, CS, RFLAGS, RSP, SS.
EarlyCommon:
  mov rdi, [rsp]
  mov rsi, [rsp + 8]
  mov rdx, [rsp + 16]
  and rsp, ~0xF
  call EarlyException
.stop:
  cli
  hlt
  jmp .stop

; Fills the 32 gates and loads the IDT register.
LoadEarlyExceptionTable:
  lea rdi, [EarlyIdt]
  lea rsi, [EarlyStubTable]
  mov ecx, 32
.next:
  mov rax, [rsi]
  mov [rdi], ax
  mov word [rdi + 2], CodeSelector64
  mov byte [rdi + 4], 0
  mov byte [rdi + 5], InterruptGate
  shr rax, 16
  mov [rdi + 6], ax
  shr rax, 16
  mov [rdi + 8], eax
  mov dword [rdi + 12], 0
  add rdi, 16
  add rsi, 8
  dec ecx
  jnz .next
  lidt [EarlyIdtRegister]
  ret

section .data
align 8
EarlyStubTable:
%assign vector 0
%rep 32
  dq EarlyStub %+ vector
%assign vector vector + 1
%endrep

EarlyIdtRegister:
  dw 32 * 16 - 1
  dq EarlyIdt

section .bss
align 16
EarlyIdt: resb 32 * 16
