"""Runs a built launcher image in a CPU emulator (unicorn), with kernel32
modelled, once per outcome of the platform's calls.

The image is loaded as the Windows loader would load it, at a base other than
its preferred one: an image marked as a DLL, or not as executable, refused;
headers and sections mapped with their own permissions, base relocations
applied, the import address table filled with stubs for the imports the image
names; then, if it has a TLS directory, its index written and its callbacks
called one by one (DllHandle = the base, DLL_PROCESS_ATTACH, NULL) before the
entry, as the loader calls them. No TEB is modelled, so no thread's TLS block
is set up: code that reads fs or gs faults. The stubs follow the platform's
conventions: on i686 stdcall (each stub ends in `ret N`, so the callee pops its arguments),
on x64 the Microsoft convention (rcx, rdx, r8, r9, then the stack above 32
bytes of shadow space, which the callee owns and scribbles on). Every stub
clobbers the volatile registers. The stack has one committed page and a
guard page below it, as a new thread's has: a touch below the guard page is
an access violation.

What happened is recorded in a Run: the calls into kernel32 with their
arguments, every write with the instruction that made it, faults, the
deepest stack use, and the image's writable sections before and after.
"""
import struct
from dataclasses import dataclass, field

import pefile
from unicorn import (UC_ARCH_X86, UC_HOOK_CODE, UC_HOOK_MEM_INVALID, UC_HOOK_MEM_READ,
                     UC_HOOK_MEM_WRITE, UC_MEM_FETCH_PROT, UC_MEM_FETCH_UNMAPPED, UC_MEM_READ_PROT,
                     UC_MEM_READ_UNMAPPED, UC_MEM_WRITE_PROT, UC_MEM_WRITE_UNMAPPED, UC_MODE_32,
                     UC_MODE_64, UC_PROT_EXEC, UC_PROT_READ, UC_PROT_WRITE, Uc, UcError)
from unicorn import x86_const as x86

PAGE = 0x1000
INFINITE = 0xFFFFFFFF
WAIT_FAILED = 0xFFFFFFFF
WAIT_VALUES = {"WAIT_OBJECT_0": 0x0, "WAIT_ABANDONED": 0x80, "WAIT_IO_COMPLETION": 0xC0,
               "WAIT_TIMEOUT": 0x102, "WAIT_FAILED": WAIT_FAILED}
# A status whose four bytes are all non-zero, so that its write shows in a
# byte comparison; and what a failing status query leaves in its buffer.
CHILD_STATUS = 0x8BADF00D
SCRIBBLED_STATUS = 0xDEADBEEF
INSTRUCTION_LIMIT = 100_000

# The modelled functions and how many arguments each takes.
KERNEL32 = {"CreateProcessA": 10, "CloseHandle": 1, "WaitForSingleObject": 2,
            "GetExitCodeProcess": 2, "ExitProcess": 1}

IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_READ = 0x40000000
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_REL_BASED_ABSOLUTE, IMAGE_REL_BASED_HIGHLOW, IMAGE_REL_BASED_DIR64 = 0, 3, 10
IMAGE_FILE_EXECUTABLE_IMAGE, IMAGE_FILE_DLL = 0x0002, 0x2000
DLL_PROCESS_ATTACH = 1


@dataclass(frozen=True)
class Arch:
    name: str
    machine: int
    mode: int
    pointer: int
    load_base: int      # where the image goes instead of its preferred base
    stack_top: int
    stubs: int          # the modelled kernel32's page
    sp: int
    pc: int
    result: int
    volatile: tuple
    registers: tuple    # (name, unicorn id) of every general register
    argument_registers: tuple = ()
    startupinfo: tuple = ()   # STARTUPINFOA: (field, offset, size), padding included
    process_information_size: int = 0

    @property
    def startupinfo_size(self):
        name, offset, size = self.startupinfo[-1]
        return offset + size

    def startupinfo_field(self, wanted):
        return next((offset, size) for name, offset, size in self.startupinfo if name == wanted)


WIN32 = Arch(
    name="win32", machine=0x14C, mode=UC_MODE_32, pointer=4,
    load_base=0x10000000, stack_top=0x00300000, stubs=0x76F00000,
    sp=x86.UC_X86_REG_ESP, pc=x86.UC_X86_REG_EIP, result=x86.UC_X86_REG_EAX,
    volatile=(x86.UC_X86_REG_ECX, x86.UC_X86_REG_EDX),
    registers=tuple((n, getattr(x86, f"UC_X86_REG_{n.upper()}"))
                    for n in ("eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi")),
    startupinfo=(("cb", 0, 4), ("lpReserved", 4, 4), ("lpDesktop", 8, 4), ("lpTitle", 12, 4),
                 ("dwX", 16, 4), ("dwY", 20, 4), ("dwXSize", 24, 4), ("dwYSize", 28, 4),
                 ("dwXCountChars", 32, 4), ("dwYCountChars", 36, 4), ("dwFillAttribute", 40, 4),
                 ("dwFlags", 44, 4), ("wShowWindow", 48, 2), ("cbReserved2", 50, 2),
                 ("lpReserved2", 52, 4), ("hStdInput", 56, 4), ("hStdOutput", 60, 4),
                 ("hStdError", 64, 4)),
    process_information_size=16)

WIN64 = Arch(
    name="win64", machine=0x8664, mode=UC_MODE_64, pointer=8,
    # Above 4 GiB, as high-entropy ASLR places it: a truncated address faults.
    load_base=0x7FF64B1C0000, stack_top=0x000000895F700000, stubs=0x7FFB2A000000,
    sp=x86.UC_X86_REG_RSP, pc=x86.UC_X86_REG_RIP, result=x86.UC_X86_REG_RAX,
    volatile=tuple(getattr(x86, f"UC_X86_REG_{n}") for n in ("RCX", "RDX", "R8", "R9", "R10", "R11")),
    registers=tuple((n, getattr(x86, f"UC_X86_REG_{n.upper()}"))
                    for n in ("rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                              "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15")),
    argument_registers=tuple(getattr(x86, f"UC_X86_REG_{n}") for n in ("RCX", "RDX", "R8", "R9")),
    startupinfo=(("cb", 0, 4), ("padding after cb", 4, 4), ("lpReserved", 8, 8),
                 ("lpDesktop", 16, 8), ("lpTitle", 24, 8), ("dwX", 32, 4), ("dwY", 36, 4),
                 ("dwXSize", 40, 4), ("dwYSize", 44, 4), ("dwXCountChars", 48, 4),
                 ("dwYCountChars", 52, 4), ("dwFillAttribute", 56, 4), ("dwFlags", 60, 4),
                 ("wShowWindow", 64, 2), ("cbReserved2", 66, 2), ("padding after cbReserved2", 68, 4),
                 ("lpReserved2", 72, 8), ("hStdInput", 80, 8), ("hStdOutput", 88, 8),
                 ("hStdError", 96, 8)),
    process_information_size=24)

ARCHES = {"win32": WIN32, "win64": WIN64}


@dataclass(frozen=True)
class Outcome:
    """What each modelled call answers in one run."""
    create: bool
    wait: str                 # a key of WAIT_VALUES
    query: bool
    close_thread: bool
    close_process: bool

    def __str__(self):
        def said(ok):
            return "ok" if ok else "fails"
        return (f"create={said(self.create)} wait={self.wait} query={said(self.query)} "
                f"close(thread)={said(self.close_thread)} close(process)={said(self.close_process)}")

    @property
    def full_success(self):
        return self.create and self.wait != "WAIT_FAILED" and self.query


def every_outcome():
    return [Outcome(create, wait, query, close_thread, close_process)
            for create in (True, False) for wait in WAIT_VALUES for query in (True, False)
            for close_thread in (True, False) for close_process in (True, False)]


@dataclass
class Call:
    name: str
    arguments: list
    sp: int
    return_address: int
    step: int                 # index of the stub's entry among the executed instructions
    write_count: int          # writes made before the call
    chain: tuple              # (pc, size) of each call instruction that led here
    memory: dict = field(default_factory=dict)  # what the stub read through pointers
    phase: str = ""           # "" in the entry, else the TLS callback it was made in


@dataclass
class Run:
    outcome: Outcome
    calls: list = field(default_factory=list)
    faults: list = field(default_factory=list)
    writes: list = field(default_factory=list)       # (pc, address, size, value)
    steps: list = field(default_factory=list)        # (pc, size, registers) when traced
    deepest: int = 0
    ended: bool = False
    callbacks: list = field(default_factory=list)    # the TLS callbacks called, in order
    before: dict = field(default_factory=dict)       # writable section name: bytes
    after: dict = field(default_factory=dict)


class ImageError(Exception):
    """The image cannot be loaded: Windows refuses it (a wrong machine, a
    DLL, an image not marked executable), or the model cannot stand in for
    what it needs (an import beyond the modelled five, a relocation type it
    does not know)."""


class LoadedImage:
    """The image's bytes, parsed once; each run maps them afresh."""

    def __init__(self, data, arch):
        self.data = bytes(data)
        self.arch = arch
        pe = pefile.PE(data=self.data, fast_load=False)
        if pe.FILE_HEADER.Machine != arch.machine:
            raise ImageError(f"machine {pe.FILE_HEADER.Machine:#x} is not {arch.name}'s {arch.machine:#x}")
        # CreateProcess refuses both (ERROR_BAD_EXE_FORMAT): a DLL is loaded
        # into a process, never started as one.
        if pe.FILE_HEADER.Characteristics & IMAGE_FILE_DLL:
            raise ImageError("IMAGE_FILE_DLL is set in FileHeader.Characteristics: "
                             "Windows refuses to start a DLL as a program")
        if not pe.FILE_HEADER.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
            raise ImageError("IMAGE_FILE_EXECUTABLE_IMAGE is not set in FileHeader.Characteristics: "
                             "Windows refuses to start the image")
        optional = pe.OPTIONAL_HEADER
        self.preferred = optional.ImageBase
        self.base = arch.load_base if arch.load_base != self.preferred else arch.load_base + 0x10000000
        self.entry = self.base + optional.AddressOfEntryPoint
        self.size = _round_up(optional.SizeOfImage, PAGE)
        self.headers = _round_up(optional.SizeOfHeaders, PAGE)
        self.stack_commit = _round_up(max(optional.SizeOfStackCommit, PAGE), PAGE)
        self.stack_reserve = _round_up(max(optional.SizeOfStackReserve, 2 * PAGE), PAGE)
        self.pe = pe
        self.sections = []    # (name, start, end, protection, bytes)
        for section in pe.sections:
            name = section.Name.rstrip(b"\0").decode()
            start = self.base + section.VirtualAddress
            end = start + _round_up(max(section.Misc_VirtualSize, section.SizeOfRawData), PAGE)
            raw = section.get_data()[:section.Misc_VirtualSize] if section.SizeOfRawData else b""
            flags = section.Characteristics
            protection = ((UC_PROT_READ if flags & IMAGE_SCN_MEM_READ else 0)
                          | (UC_PROT_WRITE if flags & IMAGE_SCN_MEM_WRITE else 0)
                          | (UC_PROT_EXEC if flags & IMAGE_SCN_MEM_EXECUTE else 0))
            self.sections.append((name, start, end, protection, raw))

        self.relocations = []  # (rva, type)
        for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
            for entry in block.entries:
                if entry.type == IMAGE_REL_BASED_ABSOLUTE:
                    continue
                expected = IMAGE_REL_BASED_HIGHLOW if arch.pointer == 4 else IMAGE_REL_BASED_DIR64
                if entry.type != expected:
                    raise ImageError(f"base relocation of type {entry.type} at rva {entry.rva:#x}")
                self.relocations.append(entry.rva)

        self.imports = []      # (name, IAT slot rva)
        for descriptor in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
            dll = descriptor.dll.decode()
            for symbol in descriptor.imports:
                if symbol.import_by_ordinal or symbol.name is None:
                    raise ImageError(f"imports ordinal {symbol.ordinal} from {dll}, which the model does not have")
                name = symbol.name.decode()
                if dll.lower() != "kernel32.dll" or name not in KERNEL32:
                    raise ImageError(f"imports {name} from {dll}, which the model does not have")
                self.imports.append((name, symbol.address - self.preferred))

        # The TLS directory's rva; its fields are addresses, read by the
        # loader once the relocations are applied.
        tls = optional.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"]] \
            if optional.NumberOfRvaAndSizes > pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"] else None
        self.tls = tls.VirtualAddress if tls is not None and tls.VirtualAddress else None

    def section_of(self, address):
        for name, start, end, protection, _ in self.sections:
            if start <= address < end:
                return name, protection
        return None, 0

    def writable(self):
        return [(name, start, end) for name, start, end, protection, _ in self.sections
                if protection & UC_PROT_WRITE]

    def file_offset(self, address):
        return self.pe.get_offset_from_rva(address - self.base)


def _round_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


class Emulation:
    """One run of the image's entry with the outcome's answers."""

    def __init__(self, image, outcome, trace=False):
        self.image, self.arch, self.outcome, self.trace = image, image.arch, outcome, trace
        self.run = Run(outcome)
        arch = self.arch
        self.uc = Uc(UC_ARCH_X86, arch.mode)
        self.handles = {"process": 0x1E4, "thread": 0x1E8}
        if arch.pointer == 8:
            # Handle values with high bits, so that a truncated one shows.
            self.handles = {name: 0x00005A0000000000 | value for name, value in self.handles.items()}
        self.stale = {"stale process": 0x0BAD01E4, "stale thread": 0x0BAD01E8}
        self._map()
        self.calls_in_flight = []   # the shadow call stack: (pc, size, return address)
        self.previous = None        # (pc, size, sp) of the instruction before
        self.lowest_sp = self.initial_sp
        self.stub_hits = 0
        self.phase = ""             # "" in the entry, else the TLS callback running
        self.callback_returned = False
        self.executed = 0           # instructions, all phases together

    # -- memory -------------------------------------------------------------

    def _map(self):
        image, arch, uc = self.image, self.arch, self.uc
        uc.mem_map(image.base, image.size, UC_PROT_READ | UC_PROT_WRITE)
        uc.mem_write(image.base, image.data[:min(len(image.data), image.headers)])
        for name, start, end, protection, raw in image.sections:
            uc.mem_write(start, raw)
        delta = image.base - image.preferred
        for rva in image.relocations:
            address = image.base + rva
            if arch.pointer == 4:
                value = struct.unpack("<I", uc.mem_read(address, 4))[0]
                uc.mem_write(address, struct.pack("<I", (value + delta) & 0xFFFFFFFF))
            else:
                value = struct.unpack("<Q", uc.mem_read(address, 8))[0]
                uc.mem_write(address, struct.pack("<Q", (value + delta) & 0xFFFFFFFFFFFFFFFF))

        # kernel32: one 16-byte stub a function, then the address the entry
        # would return to.
        uc.mem_map(arch.stubs, PAGE, UC_PROT_READ | UC_PROT_EXEC)
        self.stub_names = {}
        names = sorted(KERNEL32)
        for index, name in enumerate(names):
            stub = arch.stubs + 16 * index
            self.stub_names[stub] = name
            arguments = KERNEL32[name]
            code = (b"\xc2" + struct.pack("<H", 4 * arguments)) if arch.pointer == 4 else b"\xc3"
            uc.mem_write(stub, code if name != "ExitProcess" else b"\xf4")
        self.returned_to = arch.stubs + 16 * len(names)
        uc.mem_write(self.returned_to, b"\xf4")
        self.callback_returned_to = self.returned_to + 16   # where the loader's call of a TLS callback resumes
        uc.mem_write(self.callback_returned_to, b"\xf4")
        pack = "<I" if arch.pointer == 4 else "<Q"
        stub_of = {name: stub for stub, name in self.stub_names.items()}
        for name, slot in image.imports:
            uc.mem_write(image.base + slot, struct.pack(pack, stub_of[name]))

        # Protections as the loader sets them, once the loader's own writes are done.
        uc.mem_protect(image.base, image.headers, UC_PROT_READ)
        for name, start, end, protection, raw in image.sections:
            uc.mem_protect(start, end - start, protection)
        gaps = [(image.headers, image.sections[0][1] - image.base)] if image.sections else []
        for (_, _, end, _, _), (_, start, _, _, _) in zip(image.sections, image.sections[1:]):
            gaps.append((end - image.base, start - image.base))
        for begin, end in gaps:
            if end > begin:
                uc.mem_protect(image.base + begin, end - begin, 0)

        # The stack: reserved in full, one page committed at the top and a
        # guard page below it. Filled with a pattern, so that a field the
        # code leaves unset shows as what it is.
        self.stack_low = arch.stack_top - image.stack_reserve
        uc.mem_map(self.stack_low, image.stack_reserve, UC_PROT_READ | UC_PROT_WRITE)
        uc.mem_write(self.stack_low, b"\xcc" * image.stack_reserve)
        self.committed = arch.stack_top - image.stack_commit
        # The platform's thread start-up has used a little of the top page.
        self.initial_sp = arch.stack_top - 0x200 - (8 if arch.pointer == 8 else 0)

        # TLS: the loader gives the image its slot (the first, 0) before anything runs.
        self.tls_callbacks = None
        if image.tls is not None:
            index, callbacks = (self._pointer(image.base + image.tls + arch.pointer * field)
                                for field in (2, 3))
            if index is None or not any(start <= index and index + 4 <= end for _, start, end in image.writable()):
                raise ImageError(f"the TLS directory's AddressOfIndex {index or 0:#x} is not in a writable section")
            uc.mem_write(index, struct.pack("<I", 0))
            self.tls_callbacks = callbacks

        self.run.before = {name: bytes(uc.mem_read(start, end - start))
                           for name, start, end in image.writable()}

    def region(self, address):
        image, arch = self.image, self.arch
        if image.base <= address < image.base + image.size:
            name, _ = image.section_of(address)
            return f"the image's {name}" if name else "the image's headers"
        if self.stack_low <= address < arch.stack_top:
            return "the stack"
        if arch.stubs <= address < arch.stubs + PAGE:
            return "kernel32"
        return "unmapped memory"

    def writable(self, address, size):
        """True when [address, address + size) is stack or a writable section."""
        end = address + size
        if self.stack_low <= address and end <= self.arch.stack_top:
            return True
        return any(start <= address and end <= stop for _, start, stop in self.image.writable())

    def read(self, address, size):
        try:
            return bytes(self.uc.mem_read(address, size))
        except UcError:
            return None

    def fault(self, message):
        if message not in self.run.faults:
            self.run.faults.append(message)

    # -- hooks --------------------------------------------------------------

    def _on_instruction(self, uc, address, size, _):
        arch = self.arch
        sp = uc.reg_read(arch.sp)
        if self.previous is not None:
            pc, previous_size, previous_sp = self.previous
            if sp == previous_sp - arch.pointer and self._pointer(sp) == pc + previous_size:
                self.calls_in_flight.append((pc, previous_size, pc + previous_size))
        while self.calls_in_flight and address == self.calls_in_flight[-1][2]:
            self.calls_in_flight.pop()
        self.previous = (address, size, sp)
        self.executed += 1
        self.lowest_sp = min(self.lowest_sp, sp)
        if self.trace:
            self.run.steps.append((address, size, {name: uc.reg_read(reg) for name, reg in arch.registers}))
        if address in self.stub_names:
            self._kernel32(self.stub_names[address])
        elif address == self.returned_to:
            self.fault("the entry returned (it must end the process with ExitProcess)")
            uc.emu_stop()
        elif address == self.callback_returned_to:
            self.callback_returned = True
            uc.emu_stop()

    def _on_write(self, uc, access, address, size, value, _):
        pc = uc.reg_read(self.arch.pc)
        self.run.writes.append((pc, address, size, value & ((1 << (8 * size)) - 1) if size <= 8 else value))
        if not self.writable(address, size):
            self.fault(f"a write of {size} bytes to {address:#x} ({self.region(address)}) by the instruction at {pc:#x}")

    def _on_stack_access(self, uc, access, address, size, value, _):
        if address >= self.committed:
            return
        guard = self.committed - PAGE
        if address >= guard:
            self.committed = guard   # the guard page commits, the next one guards
        else:
            pc = uc.reg_read(self.arch.pc)
            self.fault(f"the stack touched at {address:#x}, below its guard page at {guard:#x}, "
                       f"by the instruction at {pc:#x} (a frame over a page without a probe)")
            uc.emu_stop()

    def _on_invalid(self, uc, access, address, size, value, _):
        what = {UC_MEM_READ_UNMAPPED: "read of", UC_MEM_WRITE_UNMAPPED: "write to",
                UC_MEM_FETCH_UNMAPPED: "execution of", UC_MEM_READ_PROT: "read of",
                UC_MEM_WRITE_PROT: "write to", UC_MEM_FETCH_PROT: "execution of"}.get(access, "access to")
        pc = uc.reg_read(self.arch.pc)
        self.fault(f"access violation: {what} {address:#x} ({self.region(address)}) at {pc:#x}")
        return False

    def _pointer(self, address):
        data = self.read(address, self.arch.pointer)
        if data is None:
            return None
        return int.from_bytes(data, "little")

    # -- kernel32 -----------------------------------------------------------

    def _arguments(self, count):
        arch, uc = self.arch, self.uc
        sp = uc.reg_read(arch.sp)
        values = []
        for index in range(count):
            if arch.pointer == 8 and index < 4:
                values.append(uc.reg_read(arch.argument_registers[index]))
            elif arch.pointer == 8:
                values.append(self._pointer(sp + 8 + 32 + 8 * (index - 4)))
            else:
                values.append(self._pointer(sp + 4 + 4 * index))
        return values

    def _kernel32(self, name):
        arch, uc, outcome = self.arch, self.uc, self.outcome
        sp = uc.reg_read(arch.sp)
        arguments = self._arguments(KERNEL32[name])
        call = Call(name, arguments, sp, self._pointer(sp), len(self.run.steps) - 1,
                    len(self.run.writes), tuple((pc, size) for pc, size, _ in self.calls_in_flight),
                    phase=self.phase)
        self.run.calls.append(call)
        alignment = 16 if arch.pointer == 8 else 4
        if (sp + arch.pointer) % alignment:
            register = "rsp" if arch.pointer == 8 else "esp"
            self.fault(f"{name} called with the stack misaligned ({register} = {sp:#x} at its entry; "
                       f"the ABI wants {register} + {arch.pointer} to be a multiple of {alignment})")
        self.stub_hits += 1
        garbage = 0x5A5A0000 | (self.stub_hits << 8)
        for index, register in enumerate(arch.volatile):
            uc.reg_write(register, garbage | index)
        if arch.pointer == 8:  # the shadow space belongs to the callee
            uc.mem_write(sp + 8, bytes([0xA5]) * 32)

        result = 0
        if name == "CreateProcessA":
            command_line, startup, information = arguments[1], arguments[8], arguments[9]
            text = self.read(command_line, 64) if command_line else None
            call.memory["command line"] = None if text is None else text[:text.find(b"\0") + 1 or None]
            call.memory["startup"] = self.read(startup, arch.startupinfo_size) if startup else None
            size = arch.process_information_size
            if not self.writable(information, size):
                self.fault(f"CreateProcessA got a PROCESS_INFORMATION at {information:#x} "
                           f"({self.region(information)}), which it cannot write")
            else:
                handles = self.handles if outcome.create else {
                    "process": self.stale["stale process"], "thread": self.stale["stale thread"]}
                pack = "<IIII" if arch.pointer == 4 else "<QQII"
                uc.mem_write(information, struct.pack(pack, handles["process"], handles["thread"], 4242, 4244))
            result = 1 if outcome.create else 0
        elif name == "CloseHandle":
            handle = arguments[0]
            if handle == self.handles["thread"]:
                result = 1 if outcome.close_thread else 0
            elif handle == self.handles["process"]:
                result = 1 if outcome.close_process else 0
        elif name == "WaitForSingleObject":
            result = WAIT_VALUES[outcome.wait]
        elif name == "GetExitCodeProcess":
            buffer = arguments[1]
            if not self.writable(buffer, 4):
                self.fault(f"GetExitCodeProcess got a status buffer at {buffer:#x} ({self.region(buffer)}), which it cannot write")
            else:
                uc.mem_write(buffer, struct.pack("<I", CHILD_STATUS if outcome.query else SCRIBBLED_STATUS))
            result = 1 if outcome.query else 0
        elif name == "ExitProcess":
            self.run.ended = True
            uc.emu_stop()
        uc.reg_write(arch.result, result)

    # -- the run ------------------------------------------------------------

    def start(self):
        """The TLS callbacks, if any, then the entry, as the loader calls them."""
        arch, uc, image = self.arch, self.uc, self.image
        uc.hook_add(UC_HOOK_CODE, self._on_instruction)
        uc.hook_add(UC_HOOK_MEM_WRITE, self._on_write)
        uc.hook_add(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, self._on_stack_access,
                    begin=self.stack_low, end=arch.stack_top - 1)
        uc.hook_add(UC_HOOK_MEM_INVALID, self._on_invalid)
        pack = "<I" if arch.pointer == 4 else "<Q"
        # The loader reads the array afresh before each call: a callback may add the next.
        while self.tls_callbacks is not None and not self.run.faults:
            slot = self.tls_callbacks + arch.pointer * len(self.run.callbacks)
            callback = self._pointer(slot)
            if callback is None:
                self.fault(f"the TLS directory's callback array at {slot:#x} ({self.region(slot)}) cannot be read")
                return self._finish()
            if not callback:
                break
            self.run.callbacks.append(callback)
            self.phase = f"the TLS callback at rva {callback - image.base:#x}"
            arguments = (image.base, DLL_PROCESS_ATTACH, 0)
            if arch.pointer == 8:
                for register, value in zip(arch.argument_registers, arguments):
                    uc.reg_write(register, value)
            else:
                uc.mem_write(self.initial_sp + 4, struct.pack("<III", *arguments))
            self.callback_returned = False
            self._call(callback, struct.pack(pack, self.callback_returned_to), arguments)
            if self.run.ended or self.run.faults or not self.callback_returned:
                return self._finish()
        self.phase = ""
        self._call(image.entry, struct.pack(pack, self.returned_to), ())
        return self._finish()

    def _call(self, address, return_address, arguments):
        """Runs from address with the return address on the stack at the
        initial stack pointer, until the process ends, a fault, or a return."""
        arch, uc = self.arch, self.uc
        for index, (name, register) in enumerate(arch.registers):
            if register != arch.sp and (arch.pointer == 4 or register not in arch.argument_registers[:len(arguments)]):
                uc.reg_write(register, 0x0C0FFEE0 + index)
        uc.mem_write(self.initial_sp, return_address)
        uc.reg_write(arch.sp, self.initial_sp)
        self.previous, self.calls_in_flight = None, []
        try:
            uc.emu_start(address, 0, count=INSTRUCTION_LIMIT - self.executed)
        except UcError as error:
            if not self.run.faults:
                self.fault(f"the emulator stopped at {uc.reg_read(arch.pc):#x}: {error}")

    def _finish(self):
        arch, uc, image = self.arch, self.uc, self.image
        if not self.run.ended and not self.run.faults:
            self.fault(f"the process did not end within {INSTRUCTION_LIMIT} instructions "
                       f"(stopped at {uc.reg_read(arch.pc):#x})")
        self.run.deepest = self.initial_sp - self.lowest_sp
        self.run.after = {name: bytes(uc.mem_read(start, end - start))
                          for name, start, end in image.writable()}
        return self.run


def run(image, outcome, trace=False):
    return Emulation(image, outcome, trace).start()
