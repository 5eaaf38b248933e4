#!/usr/bin/env python3
"""Turns a text file into a C++ header holding it as a string constant."""
import sys


def main():
    source, name, output = sys.argv[1:4]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    lines = []
    for line in text.splitlines(keepends=True):
        escaped = line.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        lines.append(f'    "{escaped}"')
    with open(output, "w", encoding="utf-8") as f:
        f.write(f"// Generated from {source.rsplit('/', 1)[-1]}; do not edit.\n")
        f.write("#pragma once\n\n")
        f.write(f"inline constexpr char {name}[] =\n")
        f.write("\n".join(lines) if lines else '    ""')
        f.write(";\n")


if __name__ == "__main__":
    main()
