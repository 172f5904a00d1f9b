/* An image without a runtime (NoRuntimeImage.cmake), for GNU ld's PE
   targets (i386pe and i386pep): code with its read-only constants,
   zero-filled data, the imports, the resources and the base relocations.
   Every section is named here and ld refuses any other
   (--orphan-handling=error): initialised writable data, constructors,
   destructors, TLS, unwind tables or runtime lists would each need start-up
   code that such an image does not have, so they fail the link instead of
   being carried along unused. */
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + (__section_alignment__ < 0x1000 ? . : __section_alignment__) :
  {
    *(.text)
    *(SORT(.text$*))
    *(.text.*)
    /* Read-only constants beside the code: a section of their own would
       cost a file page for a few dozen bytes. */
    *(.rdata)
    *(SORT(.rdata$*))
  }
  /* Zero-filled at load: takes no room in the file. */
  .bss BLOCK(__section_alignment__) :
  {
    *(.bss)
    *(.bss.*)
    *(COMMON)
  }
  .idata BLOCK(__section_alignment__) :
  {
    KEEP (SORT(*)(.idata$2))
    KEEP (SORT(*)(.idata$3))
    /* The end of the import directory. */
    LONG (0); LONG (0); LONG (0); LONG (0); LONG (0);
    KEEP (SORT(*)(.idata$4))
    KEEP (SORT(*)(.idata$5))
    KEEP (SORT(*)(.idata$6))
    KEEP (SORT(*)(.idata$7))
  }
  .rsrc BLOCK(__section_alignment__) : SUBALIGN(4)
  {
    KEEP (*(.rsrc))
    KEEP (*(.rsrc$*))
  }
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
  /DISCARD/ :
  {
    /* Linker directives and toolchain notes, not image content. */
    *(.drectve)
    *(.note.GNU-stack)
    *(.gnu.lto_*)
  }
}
