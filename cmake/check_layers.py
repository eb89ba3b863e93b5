#!/usr/bin/env python3
"""Checks the include graph of src/ against the layers of the build.

Every file under src/ belongs to the layer of its top folder. A quoted include must name a file
of the same layer or of a layer below it (as declared in cmake/Layers.cmake), never climb with
"../", and the files must not include each other in a circle. Circles between components (a
header and its source, X.h with X.cpp, taken as one) are listed as notes: they are legal C++,
but each one is a pair of classes that cannot be tested apart.

Each layer links the packages whose headers its files include, and no other (jsoncpp comes
with the public header, to every layer).

  check_layers.py --src DIR --include DIR --layer NAME=FOLDER:DEP,DEP:PACKAGE,PACKAGE ...
  check_layers.py --self-test     (the checker on trees with known faults)
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.c', '.inl')

# Headers of the packages of cmake/Dependencies.cmake: a path prefix (ending in '/') or a name.
PACKAGE_HEADERS = [
    ('json/', 'jsoncpp'),
    ('libavformat/', 'avformat'), ('libavcodec/', 'avcodec'), ('libavutil/', 'avutil'),
    ('libswscale/', 'swscale'), ('libswresample/', 'swresample'),
    ('x264.h', 'x264'), ('SDL.h', 'sdl2'), ('SDL2/', 'sdl2'),
    ('speex/speex_preprocess.h', 'speexdsp'), ('speex/speex_echo.h', 'speexdsp'),
    ('speex/speex_resampler.h', 'speexdsp'), ('speex/speex_jitter.h', 'speexdsp'),
    ('speex/speexdsp_types.h', 'speexdsp'), ('speex/', 'speex'),
    ('webrtc/', 'webrtc_audio_processing'),
    ('soundtouch/', 'soundtouch'), ('SoundTouch.h', 'soundtouch'),
    ('curl/', 'curl'), ('jpeglib.h', 'jpeg'), ('turbojpeg.h', 'jpeg'),
    ('neaacdec.h', 'faad2'), ('faad.h', 'faad2'), ('lame/', 'lame'), ('lame.h', 'lame'),
    ('libyuv.h', 'yuv'), ('libyuv/', 'yuv'), ('sonic.h', 'sonic'),
    ('xcb/xcb.h', 'xcb'), ('xcb/shm.h', 'xcb_shm'), ('xcb/randr.h', 'xcb_randr'), ('xcb/xfixes.h', 'xcb_xfixes'),
]
EVERY_LAYER = {'jsoncpp'}


def package_of(header):
    for prefix, package in PACKAGE_HEADERS:
        if header == prefix or (prefix.endswith('/') and header.startswith(prefix)):
            return package
    return None


def parse_layers(specs):
    layers = {}
    for spec in specs:
        name, rest = spec.split('=', 1)
        folder, deps, packages = (rest.split(':') + ['', ''])[:3]
        layers[name] = (folder, [d for d in deps.split(',') if d], {p for p in packages.split(',') if p})
    return layers


def visible(layers, name, seen=None):
    seen = set() if seen is None else seen
    if name in seen:
        return seen
    seen.add(name)
    for dep in layers[name][1]:
        visible(layers, dep, seen)
    return seen


def component(rel):
    return os.path.splitext(rel)[0]


def find_cycles(graph):
    """Strongly connected components with more than one node (Tarjan, iterative)."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                scc = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    scc.append(top)
                    if top == node:
                        break
                if len(scc) > 1:
                    out.append(sorted(scc))
    return out


def check(src, public, layers):
    """The problems of the tree below `src` and notes about it, and the number of files read."""
    layer_of_folder = {folder: name for name, (folder, _, _) in layers.items()}
    errors, notes = [], []
    used_packages = {name: set() for name in layers}

    files = []
    for dirpath, _, names in os.walk(src):
        for n in names:
            if n.endswith(SUFFIXES):
                files.append(os.path.relpath(os.path.join(dirpath, n), src))
    files.sort()

    files_graph, components = {}, {}
    for rel in files:
        top = rel.split(os.sep, 1)[0]
        if top not in layer_of_folder:
            errors.append(f'{rel}: src/{top}/ is no layer of cmake/Layers.cmake')
            continue
        layer = layer_of_folder[top]
        allowed = visible(layers, layer)
        files_graph.setdefault(rel, set())
        components.setdefault(component(rel), set())
        with open(os.path.join(src, rel), encoding='utf-8', errors='replace') as f:
            text = f.read()
        for kind, target in INCLUDE.findall(text):
            if kind == '<':
                package = package_of(target)
                if package and package not in EVERY_LAYER:
                    used_packages[layer].add(package)
                    if package not in layers[layer][2]:
                        errors.append(f'{rel}: #include <{target}> is of package {package}, which layer {layer} '
                                      f'does not link: add it to the PACKAGES of kiv_layer({layer}) in cmake/Layers.cmake')
                continue
            if '..' in target.split('/'):
                errors.append(f'{rel}: #include "{target}" climbs out with ".."; name it from src/')
                continue
            here = os.path.join(os.path.dirname(os.path.join(src, rel)), target)
            if os.path.isfile(here):
                found = os.path.relpath(os.path.realpath(here), os.path.realpath(src))
            elif os.path.isfile(os.path.join(src, target)):
                found = target
            elif os.path.isfile(os.path.join(public, target)):
                continue  # the public header: every layer may include it
            else:
                notes.append(f'{rel}: #include "{target}" names no file of src/ or include/')
                continue
            other = layer_of_folder.get(found.split(os.sep, 1)[0])
            if other is None:
                continue  # reported with the file itself
            if other not in allowed:
                errors.append(f'{rel}: #include "{target}" reaches up from layer {layer} into layer {other}')
            files_graph[rel].add(found)
            if component(found) != component(rel):
                components[component(rel)].add(component(found))

    for name, (_, _, packages) in sorted(layers.items()):
        for package in sorted(packages - used_packages[name]):
            errors.append(f'layer {name} links package {package} but none of its files includes it: '
                          f'take it out of the PACKAGES of kiv_layer({name}) in cmake/Layers.cmake')

    for cycle in find_cycles(files_graph):
        errors.append('include circle between files: ' + ', '.join(cycle))
    for cycle in find_cycles(components):
        notes.append('components that use each other: ' + ', '.join(cycle))
    return errors, notes, len(files)


def self_test():
    """The checker on a small tree with one fault of each kind, and on a clean one."""
    import tempfile

    def tree(base, files):
        for path, text in files.items():
            full = os.path.join(base, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w') as f:
                f.write(text)
        return os.path.join(base, 'src'), os.path.join(base, 'include')

    layers = parse_layers(['common=common::jpeg', 'framework=framework:common:'])
    with tempfile.TemporaryDirectory() as root:
        faulty = tree(os.path.join(root, 'faulty'), {
            'src/common/A.h': '#include "framework/B.h"\n',
            'src/framework/B.h': '#include "common/A.h"\n',
            'src/common/C.h': '#include "../framework/B.h"\n',
            'src/common/D.cpp': '#include <SDL.h>\n',
            'src/stray/E.h': '',
            'include/kiv/kiv.h': ''})
        clean = tree(os.path.join(root, 'clean'), {
            'src/common/X.h': '#include "kiv/kiv.h"\n#include <jpeglib.h>\n',
            'src/common/X.cpp': '#include "common/X.h"\n#include "X.h"\n',
            'src/framework/Y.cpp': '#include "common/X.h"\n',
            'include/kiv/kiv.h': ''})
        errors, _, _ = check(*faulty, layers)
        complaints, _, _ = check(*clean, layers)
    expected = ['reaches up from layer common into layer framework', 'include circle between files',
                'climbs out with ".."', 'is of package sdl2, which layer common does not link',
                'links package jpeg but none of its files includes it', 'src/stray/ is no layer']
    missed = [e for e in expected if not any(e in line for line in errors)]
    for e in missed:
        print('the checker missed: ' + e)
    for e in complaints:
        print('the checker complained about a clean tree: ' + e)
    failed = missed or complaints
    print('self-test ' + ('failed' if failed else 'passed'))
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--src')
    ap.add_argument('--include')
    ap.add_argument('--layer', action='append', default=[])
    ap.add_argument('--self-test', action='store_true')
    args = ap.parse_args()
    if args.self_test:
        return self_test()

    errors, notes, count = check(os.path.realpath(args.src), os.path.realpath(args.include),
                                 parse_layers(args.layer))
    for n in notes:
        print('note: ' + n)
    for e in errors:
        print(e)
    print(f'{count} files in {len(args.layer)} layers, {len(errors)} problems')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
