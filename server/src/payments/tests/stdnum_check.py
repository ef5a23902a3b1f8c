#!/usr/bin/python3
"""Our creditor references and IBAN check against python-stdnum (Debian's
python3-stdnum), a library nobody here wrote."""
import pathlib
import random
import re
import subprocess
import sys

from stdnum import iban as stdiban
from stdnum import iso11649

tool, fixtures = sys.argv[1], pathlib.Path(sys.argv[2])
failures = []


def ask(lines):
    out = subprocess.run([tool], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True).stdout
    return out.splitlines()


rng = random.Random(11649)
prefixes = ask(["prefix"] * 200)
for p in prefixes:
    if not re.fullmatch(r"[A-HJ-NP-Z]{4}", p):
        failures.append(f"prefix {p!r}: not four letters without I and O")
ids = [1, 2, 9, 10, 42, 99, 100, 999, 1000, 65535, 10**9, 10**12, 10**17 - 1]
ids += [rng.randrange(1, 10**8) for _ in range(300)]
questions = [(p, i) for p in prefixes[:20] + ["-"] for i in ids]
refs = ask([f"ref {p} {i}" for p, i in questions])
for (p, i), ref in zip(questions, refs):
    if not iso11649.is_valid(ref):
        failures.append(f"ref {p} {i} -> {ref}: python-stdnum says invalid")
    if len(ref) > 25:
        failures.append(f"ref {p} {i} -> {ref}: longer than 25")
# The printed form python-stdnum makes (groups of four) and the lower-case
# form are read back as the same reference.
printed = [iso11649.format(r) for r in refs]
found = ask([f"find Postkarte {t.lower()} danke" for t in printed])
for ref, text, got in zip(refs, printed, found):
    if got != ref:
        failures.append(f"find {text!r} -> {got}, wanted {ref}")
# References python-stdnum calls valid or invalid, and ours agree.
samples = refs[:200] + ["RF18539007547034", "RF18 5390 0754 7034", "RF18000000000539007547034", "RF71 0000 0000 0000 0000 1234 5"]
samples += [r[:-1] + ("0" if r[-1] != "0" else "1") for r in refs[:200]]
samples += [r[:2] + r[3] + r[2] + r[4:] for r in refs[:100] if r[2] != r[3]]
verdicts = ask([f"valid {s}" for s in samples])
for s, v in zip(samples, verdicts):
    if (v == "yes") != iso11649.is_valid(s):
        failures.append(f"valid {s!r}: ours {v}, python-stdnum {iso11649.is_valid(s)}")
# The references the adapted published statements carry.
# Tags and spaces out, so a reference a bank wrapped over two lines is whole.
for f in sorted((fixtures / "published").glob("*.xml")):
    text = re.sub(r"<[^>]*>|\s", "", f.read_text()).upper()
    for m in re.finditer(r"RF\d\dKQXT\d\d", text):
        if not iso11649.is_valid(m.group(0)):
            failures.append(f"{f.name}: {m.group(0)} is no valid reference")
# IBANs: published examples, each also with one digit changed and two swapped.
ibans = ["DE89370400440532013000", "GB82WEST12345698765432", "FR1420041010050500013M02606", "NL91ABNA0417164300",
         "CH9300762011623852957", "AT611904300234573201", "BE71096123456769", "IT60X0542811101000000123456",
         "ES9121000418450200051332", "DE89 3704 0044 0532 0130 00", "de89370400440532013000"]
for base in ibans[:8]:
    digits = [i for i, c in enumerate(base) if c.isdigit() and i > 3]
    i = rng.choice(digits)
    ibans.append(base[:i] + str((int(base[i]) + 1) % 10) + base[i + 1:])
    j = digits[len(digits) // 2]
    if base[j] != base[j + 1]:
        ibans.append(base[:j] + base[j + 1] + base[j] + base[j + 2:])
ours = ask([f"iban {x}" for x in ibans])
for x, got in zip(ibans, ours):
    theirs = stdiban.is_valid(x)
    if (got != "bad") != theirs:
        failures.append(f"iban {x!r}: ours {got}, python-stdnum {theirs}")
    elif theirs and got != stdiban.compact(x):
        failures.append(f"iban {x!r}: ours {got}, python-stdnum compact {stdiban.compact(x)}")

checked = len(refs) + len(samples) + len(ibans)
if failures:
    print("\n".join(failures[:50]))
    print(f"{len(failures)} of {checked} disagree with python-stdnum")
    sys.exit(1)
print(f"{checked} references and IBANs agree with python-stdnum")
