#!/usr/bin/env python3
"""Writes the Encoding Standard's index tables as a C++ source: gen-encoding-indexes.py indexes.json out.cpp"""
import json
import sys

src, out = sys.argv[1], sys.argv[2]
with open(src, encoding="utf-8") as f:
    indexes = json.load(f)

lines = [
    "// Generated from the Encoding Standard's indexes.json by scripts/gen-encoding-indexes.py; do not edit.",
    '#include "common/text_encoding_indexes.hpp"',
    "",
    "namespace jorv::common::encoding::index {",
    "",
]
for name in sorted(indexes):
    values = indexes[name]
    if name == "iso-2022-jp-katakana":
        continue  # only encoders use it
    ident = name.replace("-", "_")
    if name == "gb18030-ranges":
        body = ",".join("{%d,%d}" % (p, c) for p, c in values)
        lines.append("extern const Range gb18030_ranges_data[] = {%s};" % body)
        lines.append("extern const std::span<const Range> gb18030_ranges(gb18030_ranges_data);")
        continue
    # 0 stands for "no code point": no index maps a pointer to U+0000.
    body = ",".join("0" if v is None else str(v) for v in values)
    lines.append("extern const std::uint32_t %s_data[] = {%s};" % (ident, body))
    lines.append("extern const std::span<const std::uint32_t> %s(%s_data);" % (ident, ident))
singles = [n for n in sorted(indexes) if len(indexes[n]) == 128 and n != "iso-2022-jp-katakana"]
lines.append("extern const Named single_byte_data[] = {%s};" % ",".join(
    '{"%s",%s_data}' % (n, n.replace("-", "_")) for n in singles))
lines.append("extern const std::span<const Named> single_byte(single_byte_data);")
lines += ["", "}  // namespace jorv::common::encoding::index", ""]

text = "\n".join(lines)
try:
    with open(out, encoding="utf-8") as f:
        if f.read() == text:
            sys.exit(0)
except FileNotFoundError:
    pass
with open(out, "w", encoding="utf-8") as f:
    f.write(text)
