"""The checks of a built launcher image, as one table: what Windows is told
about it, what it depends on, its size, its resources and its manifest, read
with pefile. Its headers are pinned whole: every flag of the file header and
of DllCharacteristics, the exact set of data directories, the entry point's
section, each section's permissions. A failure names the flag, directory or
section that differs. check-image prints them; check-paths asks them of its
patched copies.
"""
import xml.etree.ElementTree as ElementTree

import pefile

MAX_BYTES = 4096
IMPORTS = {"KERNEL32.dll": {"CloseHandle", "CreateProcessA", "ExitProcess",
                            "GetExitCodeProcess", "WaitForSingleObject"}}
# The oldest Windows the image states it needs: 6.1 is Windows 7.
OLDEST_WINDOWS = (6, 1)
SUPPORTED_OS = {  # the manifest's compatibility IDs
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
SECTIONS = {"win32": [".text", ".bss", ".idata", ".rsrc", ".reloc"],
            "win64": [".text", ".bss", ".idata", ".rsrc"]}
# Each section's permissions as the loader maps it: the code with its
# constants (the command line among them) never writable, nothing but the
# code executable. ld marks .idata and .rsrc writable; .reloc is read once by
# the loader and discardable.
PERMISSIONS = {".text": "r-x", ".bss": "rw-", ".idata": "rw-", ".rsrc": "rw-", ".reloc": "r--"}
# FileHeader.Characteristics, every flag. A program, not a DLL (Windows
# refuses to start an image marked IMAGE_FILE_DLL as a process); relocations
# kept (ASLR moves it); no symbols, line numbers or debug information in the
# image. The PE32 says it is for a 32-bit machine; the x64 twin that it takes
# addresses above 2 GiB (ASLR puts it above 4 GiB).
FILE_FLAGS = {"IMAGE_FILE_EXECUTABLE_IMAGE", "IMAGE_FILE_LINE_NUMS_STRIPPED",
              "IMAGE_FILE_LOCAL_SYMS_STRIPPED", "IMAGE_FILE_DEBUG_STRIPPED"}
FILE_FLAGS = {"win32": FILE_FLAGS | {"IMAGE_FILE_32BIT_MACHINE"},
              "win64": FILE_FLAGS | {"IMAGE_FILE_LARGE_ADDRESS_AWARE"}}
# The data directories present (a non-zero address or size), and what each
# other one would bring: nothing runs before the entry, nothing is exported,
# loaded late or bound, and the unsigned image carries no signature.
DIRECTORIES = {"win32": {"IMPORT", "RESOURCE", "BASERELOC"}, "win64": {"IMPORT", "RESOURCE"}}
DIRECTORY_MEANINGS = {
    "EXPORT": "exports", "EXCEPTION": "exception table", "SECURITY": "certificate table",
    "DEBUG": "debug directory", "TLS": "thread-local storage, whose callbacks run before the entry",
    "LOAD_CONFIG": "load configuration", "BOUND_IMPORT": "bound imports",
    "IAT": "import address table", "DELAY_IMPORT": "delay-load imports", "COM_DESCRIPTOR": "CLR header",
}
RT_VERSION, RT_MANIFEST = 16, 24
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"

class Results(list):
    """(description, passed, what differed) for each check, in order."""

    def check(self, description, expected, actual, difference=None):
        passed = expected == actual
        self.append((description, passed, "" if passed else
                     f"{difference + '; ' if difference else ''}expected [{expected}], found [{actual}]"))

    def check_set(self, description, expected, actual, meaning=lambda name: name):
        """An exact set of names; a failure names each one unexpected or missing."""
        difference = "; ".join([f"unexpected {meaning(name)}" for name in sorted(actual - expected)]
                               + [f"missing {meaning(name)}" for name in sorted(expected - actual)])
        self.check(description, ", ".join(sorted(expected)), ", ".join(sorted(actual)), difference)


def flag_names(value, table, prefix):
    """The names of the flags set in value; a bit the table does not name as its value."""
    names = {name for name, bit in table.items()
             if isinstance(name, str) and name.startswith(prefix) and bit and value & bit == bit}
    known = 0
    for name in names:
        known |= table[name]
    return names | ({f"unnamed bits {value & ~known:#x}"} if value & ~known else set())


def permissions(section):
    flags = section.Characteristics
    return "".join(letter if flags & pefile.SECTION_CHARACTERISTICS[f"IMAGE_SCN_MEM_{name}"] else "-"
                   for letter, name in (("r", "READ"), ("w", "WRITE"), ("x", "EXECUTE")))


def section_name(section):
    return section.Name.rstrip(b"\0").decode(errors="replace")


def results(data, arch, version):
    """Every check of the image DATA, as Results; pefile.PEFormatError where
    DATA is no image at all."""
    pe = pefile.PE(data=data)
    found = Results()
    check, check_set = found.check, found.check_set
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    machine = {"win32": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
               "win64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]}[arch]
    check("machine", hex(machine), hex(header.Machine))
    check("subsystem: Windows GUI", pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"],
          optional.Subsystem)
    check("OS version: Windows 7 (6.1)", OLDEST_WINDOWS,
          (optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion))
    check("subsystem version: Windows 7 (6.1)", OLDEST_WINDOWS,
          (optional.MajorSubsystemVersion, optional.MinorSubsystemVersion))

    check_set(f"FileHeader.Characteristics ({header.Characteristics:#06x})", FILE_FLAGS[arch],
              flag_names(header.Characteristics, pefile.IMAGE_CHARACTERISTICS, "IMAGE_FILE_"))
    flags = {"IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE", "IMAGE_DLLCHARACTERISTICS_NX_COMPAT",
             "IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE"}
    flags |= {"win32": {"IMAGE_DLLCHARACTERISTICS_NO_SEH"},
              "win64": {"IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA"}}[arch]
    check_set(f"DllCharacteristics ({optional.DllCharacteristics:#06x})", flags,
              flag_names(optional.DllCharacteristics, pefile.DLL_CHARACTERISTICS, "IMAGE_DLLCHARACTERISTICS_"))
    present = {directory.name.removeprefix("IMAGE_DIRECTORY_ENTRY_") for directory in optional.DATA_DIRECTORY
               if directory.VirtualAddress or directory.Size}
    check_set("data directories", DIRECTORIES[arch], present,
              lambda name: f"{name} ({DIRECTORY_MEANINGS[name]})" if name in DIRECTORY_MEANINGS else name)

    entry = optional.AddressOfEntryPoint
    where = next((f"{section_name(section)}, {'executable' if 'x' in permissions(section) else 'not executable'}"
                  for section in pe.sections
                  if section.VirtualAddress <= entry < section.VirtualAddress + section.Misc_VirtualSize),
                 "no section's contents")
    check(f"entry point (rva {entry:#x}) in the code", ".text, executable", where)
    # Relocations stay (ASLR may move the image; the file header says none
    # were stripped): the PE32's code holds absolute addresses and so base
    # relocations; the x64 twin's is all RIP-relative and needs none, so ld
    # writes no empty table for it.
    relocations = sum(len(block.entries) for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []))
    check("base relocations for every absolute address", arch == "win32", relocations > 0)

    imports = {entry.dll.decode(): {symbol.name.decode() for symbol in entry.imports}
               for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    check("imports: exactly these from KERNEL32.dll, nothing else",
          {dll: sorted(names) for dll, names in IMPORTS.items()},
          {dll: sorted(names) for dll, names in imports.items()})
    # Code with its constants, the zero-filled status, imports, resources,
    # relocations: no initialised writable data and nothing of a runtime.
    check("sections", SECTIONS[arch], [section_name(section) for section in pe.sections])
    for section in pe.sections:
        name = section_name(section)
        check(f"{name}: permissions", PERMISSIONS.get(name, "(no such section)"), permissions(section))

    size = len(pe.__data__)
    check(f"size within {MAX_BYTES} bytes ({size})", True, size <= MAX_BYTES)

    resources = {entry.id: entry for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries}
    check("resources: a version record and a manifest, nothing else",
          [RT_VERSION, RT_MANIFEST], sorted(resources))

    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for block in info:
            for table in getattr(block, "StringTable", []):
                strings.update({key.decode(): value.decode() for key, value in table.entries.items()})
    for key, expected in [("ProductName", "Kivex"), ("FileDescription", "Kivex uninstall launcher"),
                          ("OriginalFilename", "KivexUninstall.exe"), ("FileVersion", version),
                          ("ProductVersion", version)]:
        check(f"version: {key}", expected, strings.get(key))

    manifest = None
    if RT_MANIFEST in resources:
        data = resources[RT_MANIFEST].directory.entries[0].directory.entries[0].data.struct
        manifest = ElementTree.fromstring(pe.get_data(data.OffsetToData, data.Size))
    levels = [] if manifest is None else [
        (level.get("level"), level.get("uiAccess"))
        for level in manifest.iter(f"{ASM_V3}requestedExecutionLevel")]
    check("manifest: requestedExecutionLevel", [("requireAdministrator", "false")], levels)
    ids = [] if manifest is None else [os.get("Id") for os in manifest.iter(f"{COMPAT}supportedOS")]
    check("manifest: supportedOS, Windows 7 to 11", sorted(SUPPORTED_OS), sorted(ids))
    return found
