#!/usr/bin/env bash
# Fails on an include against the layer order
#   app -> src -> rtc -> ice -> platform -> base
# (each layer includes only itself and those below it), on an include of a
# module under src/ that the including module does not depend on (its
# qm_module DEPS, followed through), on an include or a DEPS entry of a
# module under src/ that is not below the including one in SRC_ORDER, on rtc/
# included from src/ outside src/session/, and on a detail/ folder included
# from outside its layer.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import os, re, sys

LAYERS = ["base", "platform", "ice", "rtc", "src", "app"]
RANK = {name: i for i, name in enumerate(LAYERS)}
SOURCE = (".hpp", ".cpp", ".h", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

def module_files():
    for layer in LAYERS:
        for root, dirs, files in os.walk(layer):
            dirs.sort()
            for f in sorted(files):
                if f.endswith(SOURCE):
                    yield os.path.join(root, f)

# Modules under src/: the folders whose CMakeLists.txt calls qm_module.
QM_MODULE = re.compile(r"qm_module\s*\((.*?)\)", re.S)
modules = {}  # folder -> (target, deps)
for root, dirs, files in os.walk("src"):
    if "CMakeLists.txt" not in files:
        continue
    text = re.sub(r"#[^\n]*", "", open(os.path.join(root, "CMakeLists.txt")).read())
    for m in QM_MODULE.finditer(text):
        words = m.group(1).split()
        name, deps, key = None, [], None
        for w in words:
            if w in ("NAME", "SOURCES", "PLATFORM", "DEPS"):
                key = w
            elif key == "NAME":
                name = w
            elif key == "DEPS":
                deps.append(w)
        if name:
            modules[root] = ("qm_" + name, deps)

deps_of = {t: set(d) for t, d in modules.values()}

def closure(target):
    seen, todo = set(), [target]
    while todo:
        t = todo.pop()
        for d in deps_of.get(t, ()):
            if d not in seen:
                seen.add(d)
                todo.append(d)
    return seen

# The modules under src/, lowest first: each may include and depend on only
# those before it. A new module takes its place here.
SRC_ORDER = [
    "src/site",
    "src/session_link",
    "src/auth",
    "src/e2e",
    "src/qr",
    "src/audio",
    "src/upnp",
    "src/ui/tray",
    "src/ui/banner",
    "src/guest",
    "src/encode",
    "src/capture",
    "src/input",
    "src/services/winctl",
    "src/services/viewer",
    "src/agent",
    "src/door",
    "src/session",
    # Only the host's top and the main routine start elevated copies or update
    # the program.
    "src/elevation/admin_start",
    "src/elevation/updater",
    "src/public_mode/store",
    "src/public_mode/state",
    "src/public_mode/admin",
    "src/public_mode/link",
    "src/public_mode/router",
    "src/public_mode/page",
    "src/public_mode/startup",
    "src/main",
]
SRC_RANK = {folder: i for i, folder in enumerate(SRC_ORDER)}
folder_of = {t: folder for folder, (t, _) in modules.items()}

problems = []
for folder in sorted(modules):
    if folder not in SRC_RANK:
        problems.append(f"{folder}: a module missing from SRC_ORDER in scripts/check-layers.sh")
for folder in SRC_ORDER:
    if folder not in modules:
        problems.append(f"{folder}: in SRC_ORDER but not a module")
for folder, (target, deps) in sorted(modules.items()):
    for d in deps:
        other = folder_of.get(d)
        if folder in SRC_RANK and other in SRC_RANK and SRC_RANK[other] >= SRC_RANK[folder]:
            problems.append(f"{folder}/CMakeLists.txt: {target} depends on {d}, which is not below it")

def module_of(path):
    # The deepest folder holding a module: src/public_mode/link/x.cpp is in
    # src/public_mode/link.
    d = os.path.dirname(path)
    while d and d != "src":
        if d in modules:
            return d
        d = os.path.dirname(d)
    return None

for path in module_files():
    layer = path.split(os.sep)[0]
    own = module_of(path) if layer == "src" else None
    reach = closure(modules[own][0]) if own else set()
    for n, line in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        inc = m.group(1)
        top = inc.split("/")[0]
        if top not in RANK:
            continue
        where = f"{path}:{n}: includes {inc}"
        if RANK[top] > RANK[layer]:
            problems.append(f"{where}, a layer above {layer}/")
            continue
        if "/detail/" in inc and top != layer:
            problems.append(f"{where}, the inside of {top}/")
            continue
        if layer == "src" and top == "rtc" and not path.startswith("src/session/"):
            problems.append(f"{where}; only src/session/ includes rtc/")
            continue
        if layer == "src" and top == "src" and own:
            target = module_of(inc)
            if target is None or target == own:
                continue
            if modules[target][0] not in reach:
                problems.append(f"{where}, but {modules[own][0]} does not depend on {modules[target][0]}")
            elif own in SRC_RANK and target in SRC_RANK and SRC_RANK[target] >= SRC_RANK[own]:
                problems.append(f"{where}, a module not below {own}/")

for p in problems:
    print(p)
if problems:
    print(f"check-layers: {len(problems)} include(s) against the layers "
          "(app -> src -> rtc -> ice -> platform -> base, and src/ modules through their DEPS "
          "and in SRC_ORDER)")
    sys.exit(1)
print("check-layers: every include follows the layers")
PY
