/* The platform image: one flat binary loaded at 1 MiB, its multiboot header first. */
ENTRY(BootEntry32)
SECTIONS
{
  . = 0x100000;
  ImageStart = .;
  .multiboot : { *(.multiboot) }
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  ImageLoadEnd = .;
  .bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) }
  . = ALIGN(4096);
  ImageBssEnd = .;
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
