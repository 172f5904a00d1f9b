"""Edits of a launcher image's headers for check-paths' patched copies: what
the Windows loader reads before the entry runs, changed. Every place is
found with pefile, none is a fixed offset. Each edit returns (the edited
bytes, what was changed, in a few words).
"""
import struct

import pefile

SECTION_HEADER = struct.Struct("<8sIIIIIIHHI")
IMAGE_REL_BASED_ABSOLUTE, IMAGE_REL_BASED_HIGHLOW, IMAGE_REL_BASED_DIR64 = 0, 3, 10
TLS_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"]
RELOCATION_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]
SCN = pefile.SECTION_CHARACTERISTICS


class CannotEdit(Exception):
    pass


def _round_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def with_file_flag(data, name):
    """FileHeader.Characteristics with the flag `name` set as well."""
    pe = pefile.PE(data=data, fast_load=True)
    header = pe.FILE_HEADER
    old = header.Characteristics
    header.Characteristics = old | pefile.IMAGE_CHARACTERISTICS[name]
    offset = header.get_field_absolute_offset("Characteristics")
    return bytes(pe.write()), (f"FileHeader.Characteristics at file offset {offset:#x}: "
                               f"{old:#06x} -> {header.Characteristics:#06x}")


def with_entry_in_data(data):
    """AddressOfEntryPoint moved to the start of the first section that is
    not executable."""
    pe = pefile.PE(data=data, fast_load=True)
    section = next((section for section in pe.sections
                    if not section.Characteristics & SCN["IMAGE_SCN_MEM_EXECUTE"]), None)
    if section is None:
        raise CannotEdit("every section is executable")
    optional = pe.OPTIONAL_HEADER
    old, optional.AddressOfEntryPoint = optional.AddressOfEntryPoint, section.VirtualAddress
    name = section.Name.rstrip(b"\0").decode()
    return bytes(pe.write()), (f"AddressOfEntryPoint at file offset "
                               f"{optional.get_field_absolute_offset('AddressOfEntryPoint'):#x}: "
                               f"{old:#x} -> {section.VirtualAddress:#x}, the start of {name}")


def _relocation_blocks(rvas, kind):
    """Base relocation blocks (one per 4 KiB page) for the addresses at rvas."""
    blocks = b""
    for page in sorted({rva & ~0xFFF for rva in rvas}):
        entries = [kind << 12 | rva & 0xFFF for rva in sorted(rvas) if rva & ~0xFFF == page]
        if len(entries) % 2:
            entries.append(IMAGE_REL_BASED_ABSOLUTE << 12)   # blocks are 4-byte aligned
        blocks += struct.pack("<II", page, 8 + 2 * len(entries)) + struct.pack(f"<{len(entries)}H", *entries)
    return blocks


def with_tls_callback(data, exit_slot_rva):
    """A TLS directory with one callback, which calls ExitProcess(0) through
    the import address table's slot at exit_slot_rva, as a compiler lays it
    out: the callback in a section of code of its own (.tlscode, r-x), the
    TLS index, template, callback array and directory in one of data
    (.tlsdata, rw-). Their addresses are absolute, so they get base
    relocations: the relocation table moves to .tlsdata, the image's own
    blocks first, then the new ones."""
    pe = pefile.PE(data=data)
    optional = pe.OPTIONAL_HEADER
    pe32 = optional.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE
    pointer, kind = (4, IMAGE_REL_BASED_HIGHLOW) if pe32 else (8, IMAGE_REL_BASED_DIR64)
    base, file_alignment, section_alignment = optional.ImageBase, optional.FileAlignment, optional.SectionAlignment
    if optional.NumberOfRvaAndSizes <= TLS_DIRECTORY:
        raise CannotEdit(f"only {optional.NumberOfRvaAndSizes} data directories, none for TLS")
    table_end = pe.sections[-1].get_file_offset() + SECTION_HEADER.size
    room = min(optional.SizeOfHeaders, min(section.PointerToRawData for section in pe.sections
                                            if section.PointerToRawData))
    if table_end + 2 * SECTION_HEADER.size > room or any(data[table_end:table_end + 2 * SECTION_HEADER.size]):
        raise CannotEdit(f"no free room for two more section headers at file offset {table_end:#x}")
    relocations = []

    code_rva = _round_up(optional.SizeOfImage, section_alignment)
    if pe32:   # stdcall: push 0; call [slot]; ret 12
        code = b"\x6a\x00" + b"\xff\x15" + struct.pack("<I", base + exit_slot_rva) + b"\xc2\x0c\x00"
        relocations.append(code_rva + 4)
    else:      # sub rsp, 40; xor ecx, ecx; call [rip + slot]; add rsp, 40; ret
        code = (b"\x48\x83\xec\x28" + b"\x31\xc9"
                + b"\xff\x15" + struct.pack("<i", exit_slot_rva - (code_rva + 12))
                + b"\x48\x83\xc4\x28" + b"\xc3")

    data_rva = code_rva + _round_up(len(code), section_alignment)
    index, template, callbacks = data_rva, data_rva + 8, data_rva + 16
    directory = callbacks + 2 * pointer
    address = "<I" if pe32 else "<Q"
    body = (struct.pack("<I", 0) + b"\0" * 4 + b"\0" * 8
            + struct.pack(address, base + code_rva) + struct.pack(address, 0))
    # StartAddressOfRawData, EndAddressOfRawData (8 zero bytes of template),
    # AddressOfIndex, AddressOfCallBacks, SizeOfZeroFill, Characteristics.
    body += b"".join(struct.pack(address, base + rva) for rva in (template, template + 8, index, callbacks))
    body += struct.pack("<II", 0, 0)
    relocations += [callbacks] + [directory + pointer * field for field in range(4)]
    old = optional.DATA_DIRECTORY[RELOCATION_DIRECTORY]
    table = (pe.get_data(old.VirtualAddress, old.Size) if old.Size else b"") + _relocation_blocks(relocations, kind)
    table_rva = data_rva + len(body)
    body += table

    code_offset = _round_up(len(data), file_alignment)
    code_raw = _round_up(len(code), file_alignment)
    data_offset = code_offset + code_raw
    data_raw = _round_up(len(body), file_alignment)
    headers = (SECTION_HEADER.pack(b".tlscode", len(code), code_rva, code_raw, code_offset, 0, 0, 0, 0,
                                   SCN["IMAGE_SCN_CNT_CODE"] | SCN["IMAGE_SCN_MEM_EXECUTE"] | SCN["IMAGE_SCN_MEM_READ"])
               + SECTION_HEADER.pack(b".tlsdata", len(body), data_rva, data_raw, data_offset, 0, 0, 0, 0,
                                     SCN["IMAGE_SCN_CNT_INITIALIZED_DATA"] | SCN["IMAGE_SCN_MEM_READ"]
                                     | SCN["IMAGE_SCN_MEM_WRITE"]))

    pe.FILE_HEADER.NumberOfSections += 2
    optional.SizeOfImage = data_rva + _round_up(len(body), section_alignment)
    optional.DATA_DIRECTORY[TLS_DIRECTORY].VirtualAddress = directory
    optional.DATA_DIRECTORY[TLS_DIRECTORY].Size = 4 * pointer + 8
    old.VirtualAddress, old.Size = table_rva, len(table)
    edited = bytearray(pe.write())
    edited[table_end:table_end + len(headers)] = headers
    edited += b"\0" * (code_offset - len(edited))
    edited += code.ljust(code_raw, b"\0") + body.ljust(data_raw, b"\0")
    return bytes(edited), (f"a TLS directory at rva {directory:#x}, its one callback at rva {code_rva:#x} "
                           f"calling ExitProcess(0) through the IAT slot at rva {exit_slot_rva:#x}; "
                           f"sections .tlscode and .tlsdata added, {len(relocations)} base relocation(s)")
