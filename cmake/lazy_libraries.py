#!/usr/bin/env python3
"""Writes the entry points through which the program loads some shared libraries on first use.

Usage: lazy_libraries.py OUT.S NM OBJDUMP --objects ARCHIVE... --libraries LIB.so...

Every function of a LIB that an ARCHIVE calls gets an entry point of the same name in OUT.S
(hidden, so that only the program's own calls reach it). It jumps through a table slot that first
points at a path into util/lazy_library.cpp's corvale_lazy_resolve, which opens the library by its
soname, looks the function up and writes the slot; later calls take one indirect jump. The
argument registers (and %al, the vector count of a variadic call) are kept across the first call,
so variadic functions work as well. Data of a LIB cannot be reached that way: a reference to it
fails the build with its name. x86-64 System V only.
"""
import subprocess
import sys


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def undefined_symbols(nm, archives):
    names = set()
    for a in archives:
        for line in run(nm, "-u", "--format=posix", a).splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[1] in ("U", "w"):
                names.add(parts[0].split("@")[0])
    return names


def exported(nm, lib):
    """Answers ({function names}, {data names}) of the library's default-version dynamic symbols."""
    functions, data = set(), set()
    for line in run(nm, "-D", "--defined-only", "--format=posix", lib).splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if "@" in name and "@@" not in name:
            continue  # an older version; the linker would not bind to it either
        name = name.split("@")[0]
        if kind in ("T", "W", "i"):
            functions.add(name)
        elif kind in ("D", "B", "R", "V", "G", "S"):
            data.add(name)
    return functions, data


def soname(objdump, lib):
    for line in run(objdump, "-p", lib).splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "SONAME":
            return parts[1]
    raise SystemExit(f"{lib}: no SONAME")


def main(argv):
    out, nm, objdump = argv[1], argv[2], argv[3]
    i_obj, i_lib = argv.index("--objects"), argv.index("--libraries")
    archives, libs = argv[i_obj + 1:i_lib], argv[i_lib + 1:]
    wanted = undefined_symbols(nm, archives)
    taken = set()
    asm = ['.section .note.GNU-stack,"",@progbits']
    errors = []
    for n, lib in enumerate(libs):
        # pkg-config also names static archives and the C library's parts, which stay linked.
        if not lib.endswith(".so") or any(lib.endswith(f"/lib{c}.so") for c in ("c", "m", "dl", "rt", "pthread")):
            continue
        functions, data = exported(nm, lib)
        for d in sorted(wanted & data):
            errors.append(f"{d} is data of {lib}, which is loaded on first use; link that library directly")
        syms = sorted((wanted & functions) - taken)
        taken.update(syms)
        if not syms:
            continue
        L = f"corvale_lazy_{n}"
        asm += [".section .rodata", f"{L}_soname: .asciz \"{soname(objdump, lib)}\""]
        asm += [f"{L}_name_{i}: .asciz \"{s}\"" for i, s in enumerate(syms)]
        asm += [".section .data.rel.ro", ".p2align 3", f"{L}_names:"]
        asm += [f"  .quad {L}_name_{i}" for i in range(len(syms))]
        # The descriptor util/lazy_library.cpp reads: soname, names, slots, handle.
        asm += [".data", ".p2align 3", f"{L}_desc:", f"  .quad {L}_soname", f"  .quad {L}_names",
                f"  .quad {L}_slots", "  .quad 0", f"{L}_slots:"]
        asm += [f"  .quad {L}_first_{i}" for i in range(len(syms))]
        asm += [".text"]
        for i, s in enumerate(syms):
            asm += [f".globl {s}", f".hidden {s}", f".type {s}, @function", ".p2align 4", f"{s}:",
                    f"  jmp *{L}_slots+{8 * i}(%rip)", f".size {s}, .-{s}",
                    f"{L}_first_{i}:", "  .cfi_startproc", f"  pushq ${i}", "  .cfi_adjust_cfa_offset 8",
                    f"  jmp {L}_common", "  .cfi_endproc"]
        # On entry %rsp is 8 past a 16-byte boundary; with the index pushed it is on one, and the
        # eight registers and eight vector slots keep it there for the call.
        saved = ["rdi", "rsi", "rdx", "rcx", "r8", "r9", "rax", "r10"]
        # The call frame information lets debuggers and profilers walk out of the first call.
        asm += [f"{L}_common:", "  .cfi_startproc", "  .cfi_def_cfa_offset 16"]
        for r in saved:
            asm += [f"  pushq %{r}", "  .cfi_adjust_cfa_offset 8"]
        asm += ["  subq $128, %rsp", "  .cfi_adjust_cfa_offset 128"]
        asm += [f"  movdqu %xmm{k}, {16 * k}(%rsp)" for k in range(8)]
        asm += [f"  leaq {L}_desc(%rip), %rdi", f"  movq {128 + 8 * len(saved)}(%rsp), %rsi",
                "  call corvale_lazy_resolve@PLT", "  movq %rax, %r11"]
        asm += [f"  movdqu {16 * k}(%rsp), %xmm{k}" for k in range(8)]
        asm += ["  addq $128, %rsp", "  .cfi_adjust_cfa_offset -128"]
        for r in reversed(saved):
            asm += [f"  popq %{r}", "  .cfi_adjust_cfa_offset -8"]
        asm += ["  addq $8, %rsp", "  .cfi_adjust_cfa_offset -8", "  jmp *%r11", "  .cfi_endproc"]
    if errors:
        raise SystemExit("\n".join(errors))
    text = "\n".join(asm) + "\n"
    try:
        if open(out).read() == text:
            return
    except OSError:
        pass
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv)
