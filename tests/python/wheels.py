#!/usr/bin/env python3
"""What `pip wheel` of the project made: for each wheel, its tag (file name and WHEEL metadata),
its files, and the three shared objects in it: the library (machine, exports, RUNPATH and the
runtime beside it, as the artifact test checks them), the extension module (machine, its one
export, no library needed but libc: it calls the library and the runtime through the addresses the
package hands it), and no glibc symbol newer than the manylinux tag allows in any of them.

    wheels.py --wheel DIR/layernorm_cuda-1.0.0-cp38-abi3-manylinux_2_28_x86_64.whl --machine x86-64 ...

Prints every failed check with its wheel; exits 1 if any failed.
"""
import argparse
import os
import re
import sys
import tempfile
import zipfile

from layernorm_support import binary

PACKAGE_FILES = {"layernorm_cuda/__init__.py", "layernorm_cuda/_call.abi3.so", "layernorm_cuda/_call.pyi",
                 "layernorm_cuda/_library.py", "layernorm_cuda/py.typed", "layernorm_cuda/torch.py",
                 "layernorm_cuda/LICENSE-cudart.txt", "layernorm_cuda/liblayernorm_cuda.so",
                 "layernorm_cuda/libcudart.so.12"}
PLATFORM = {"x86-64": "manylinux_2_28_x86_64", "aarch64": "manylinux_2_28_aarch64"}
GLIBC = (2, 28)


def check_wheel(path, machine):
    c = binary.Checks(path)
    tag = f"cp38-abi3-{PLATFORM[machine]}"
    c.that(os.path.basename(path).endswith(f"-{tag}.whl"), f"file name ends in -{tag}.whl")
    with zipfile.ZipFile(path) as wheel, tempfile.TemporaryDirectory() as unpacked:
        names = set(wheel.namelist())
        info = {n for n in names if ".dist-info/" in n}
        c.that(names - info == PACKAGE_FILES, f"holds the package, the library and the runtime: {sorted(names - info)}")
        metadata = next((n for n in info if n.endswith("/WHEEL")), None)
        text = wheel.read(metadata).decode() if metadata else ""
        c.that(re.findall(r"^Tag: (.*)$", text, re.M) == [tag], f"WHEEL names the one tag {tag}")
        c.that("Root-Is-Purelib: false" in text, "WHEEL: platform specific (not purelib)")
        metadata = next((n for n in info if n.endswith("/METADATA")), None)
        text = wheel.read(metadata).decode() if metadata else ""
        c.that("License-Expression: Apache-2.0 AND LicenseRef-NVIDIA-CUDA-EULA" in text,
               "METADATA: the licence expression names Apache-2.0 and the CUDA EULA")
        for notice in ("LICENSE", "NOTICE"):
            c.that(f"License-File: {notice}" in text and any(n.endswith(f".dist-info/licenses/{notice}") for n in info),
                   f"{notice} is in the wheel and named in METADATA")
        eula = wheel.read("layernorm_cuda/LICENSE-cudart.txt").decode(errors="replace") if \
            "layernorm_cuda/LICENSE-cudart.txt" in names else ""
        c.that("Attachment A" in eula and "libcudart.so" in eula, "the CUDA EULA beside the runtime lists it as distributable")
        wheel.extractall(unpacked, [n for n in PACKAGE_FILES if n in names])
        library = os.path.join(unpacked, "layernorm_cuda", "liblayernorm_cuda.so")
        if not os.path.exists(library):
            return c
        binary.check_elf(c, library, machine)
        extension = os.path.join(unpacked, "layernorm_cuda", "_call.abi3.so")
        if os.path.exists(extension):
            check_extension(c, extension, machine)
        for so in (library, extension, os.path.join(unpacked, "layernorm_cuda", "libcudart.so.12")):
            if not os.path.exists(so):
                continue
            versions = [tuple(int(p) for p in v.split("."))
                        for v in re.findall(r"Name: GLIBC_([0-9.]+)", binary.run("readelf", "-V", so))]
            newest = max(versions, default=(0,))
            c.that(newest <= GLIBC, f"{os.path.basename(so)}: newest glibc symbol version "
                   f"{'.'.join(map(str, newest))}, at most {'.'.join(map(str, GLIBC))} for manylinux_2_28")
    return c


def check_extension(c, extension, machine):
    header = binary.run("readelf", "-h", extension)
    c.that("ELF64" in header and binary.machine_name(machine) in header, f"_call.abi3.so: a 64-bit {machine} ELF")
    defined = [line.split()[7] for line in binary.run("readelf", "--dyn-syms", "-W", extension).splitlines()
               if re.match(r"\s*\d+:", line) and line.split()[6] != "UND" and line.split()[3] != "SECTION"]
    c.that(defined == ["PyInit__call"], f"_call.abi3.so: defines only PyInit__call: {defined}")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", binary.run("readelf", "-d", extension))
    c.that(needed in ([], ["libc.so.6"]), f"_call.abi3.so: needs libc at most, neither libpython nor the library: "
           f"{needed}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wheel", action="append", required=True)
    parser.add_argument("--machine", action="append", required=True, choices=sorted(PLATFORM))
    a = parser.parse_args()
    failed = 0
    for path, machine in zip(a.wheel, a.machine):
        c = check_wheel(path, machine)
        print(f"{os.path.basename(path)}: {c.passed} checks passed, {c.failed} failed, "
              f"{os.path.getsize(path)} bytes")
        failed += c.failed
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
